// The diagnostic files (trace, timeline, TTL log, DAC capture) and the final-state report:
// only regular files are written, a FIFO or a link in their place is refused without
// waiting and left alone, a failed write leaves whole records, a full queue is counted and
// told, "%p" names a file per process, and the exit writes the report and the timeline's
// end although another thread is inside a call.
#include "sim_fixture.h"
#include "timeline_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace simtest {
namespace {

class DiagTest : public SimTest {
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

struct Node {
    bool ok = false;
    struct stat st {};
};

Node Look(const std::string& path) {
    Node n;
    n.ok = lstat(path.c_str(), &n.st) == 0;
    return n;
}

// The same node, untouched in kind: same inode, type and device numbers.
void ExpectSameNode(const std::string& path, const Node& before) {
    Node after = Look(path);
    ASSERT_TRUE(after.ok) << path << " is gone";
    EXPECT_EQ(after.st.st_ino, before.st.st_ino) << path << " was replaced";
    EXPECT_EQ(after.st.st_mode & S_IFMT, before.st.st_mode & S_IFMT) << path;
    EXPECT_EQ(after.st.st_rdev, before.st.st_rdev) << path;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A FIFO with a reader that never reads (the reader is this process), or a link to a
// regular file: a diagnostic file named there is refused at once, and what stands there
// stays as it was. The old writer waited on the full pipe with the module's lock held.
TEST_F(DiagTest, AFifoOrLinkInADiagnosticFilesPlaceIsRefusedWithoutWaitingAndLeftAlone) {
    const std::string fifo = Path("fifo"), target = Path("target.txt"), link = Path("link");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    WriteText(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        std::string config;    // module keys; "" = the timeline named by M24SIM_TIMELINE
        std::string path;
        std::string kind;
        int status;            // the helper's: 0 streamed, 3 OpenModule refused
        std::string said;
        int ms = 100;          // streaming for 2 s makes more than a pipe holds
    };
    const std::vector<Case> cases = {
        {"", fifo, "a FIFO", 0, "m24sim: " + fifo + ": the timeline is a FIFO; no timeline is recorded\n", 2000},
        {"", link, "a symbolic link", 0, "m24sim: " + link + ": the timeline is a symbolic link; no timeline is recorded\n"},
        {"capture_dac", fifo, "a FIFO", 3,
         "m24sim: The DAC capture file " + fifo + " is a FIFO; slot 0 not opened\n0 The DAC capture file " + fifo + " is a FIFO\n"},
        {"capture_dac", link, "a symbolic link", 3,
         "m24sim: The DAC capture file " + link + " is a symbolic link; slot 0 not opened\n0 The DAC capture file " + link +
             " is a symbolic link\n"},
        {"ttl_log", fifo, "a FIFO", 3,
         "m24sim: The TTL log " + fifo + " is a FIFO; slot 0 not opened\n0 The TTL log " + fifo + " is a FIFO\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.config.empty() ? "timeline" : c.config) + " on " + c.kind);
        Node before = Look(c.path);
        ASSERT_TRUE(before.ok);
        if (c.config.empty()) {
            Config("[[module]]\n");
            setenv("M24SIM_TIMELINE", c.path.c_str(), 1);
        } else {
            Config("[[module]]\n" + c.config + " = \"" + c.path + "\"\n");
        }
        std::string out;
        EXPECT_EQ(RunHelperFor({"stream-ms", std::to_string(c.ms)}, 60000, &out), c.status) << out;
        unsetenv("M24SIM_TIMELINE");
        EXPECT_EQ(out, c.said);
        ExpectSameNode(c.path, before);
        char byte;
        EXPECT_LE(read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
        EXPECT_EQ(e2e::ReadFile(target), "keep\n");
    }
    close(reader);
}

// The report is replaced whole through a rename: where a link, FIFO, directory or device
// stands at its path, nothing is written and the node stays; a regular file is replaced.
TEST_F(DiagTest, TheReportGoesOnlyWhereARegularFileMayGo) {
    const std::string target = Path("target.txt");
    WriteText(target, "keep\n");
    struct Case {
        std::string path;
        std::string kind;
    };
    std::vector<Case> cases = {{Path("fifo"), "a FIFO"},
                               {Path("link"), "a symbolic link"},
                               {Path("dangling"), "a symbolic link"},
                               {Path("dir"), "a directory"}};
    ASSERT_EQ(mkfifo(cases[0].path.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), cases[1].path.c_str()), 0);
    ASSERT_EQ(symlink(Path("nothing").c_str(), cases[2].path.c_str()), 0);
    ASSERT_EQ(mkdir(cases[3].path.c_str(), 0700), 0);
    // A character device of the test's own (the numbers of the null device), where the
    // system lets us make one (root); never the system's own node.
    const std::string device = Path("null");
    if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        cases.push_back({device, "a character device"});
    } else {
        std::printf("(no character device case: mknod: %s)\n", std::strerror(errno));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Node before = Look(c.path);
        ASSERT_TRUE(before.ok);
        setenv("M24SIM_REPORT", c.path.c_str(), 1);
        ASSERT_NE(Open(), nullptr);
        ::testing::internal::CaptureStderr();
        Release();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "m24sim: " + c.path + ": the report file is " + c.kind + "; no report is written\n");
        ExpectSameNode(c.path, before);
        EXPECT_FALSE(Look(c.path + ".tmp." + std::to_string(getpid())).ok) << "no temporary file left";
    }
    EXPECT_EQ(e2e::ReadFile(target), "keep\n");
    char linked[4096] = {};
    ASSERT_GT(readlink(Path("link").c_str(), linked, sizeof linked - 1), 0);
    EXPECT_EQ(std::string(linked), target);

    // A regular file there is replaced by the report.
    const std::string regular = Path("report.txt");
    WriteText(regular, "old\n");
    setenv("M24SIM_REPORT", regular.c_str(), 1);
    ASSERT_NE(Open(), nullptr);
    ::testing::internal::CaptureStderr();
    Release();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReportValue("module_open"), "1");
}

// Every file meets a size limit that is no whole number of records (as a full disk would
// stop it): each keeps whole records only, a prefix of what was made, and says so once.
TEST_F(DiagTest, AFailedWriteLeavesOnlyWholeRecordsAndIsToldOnce) {
    const size_t limit = 4001;
    const int changes = 1000;
    const std::string trace = Path("trace.txt"), ttl = Path("ttl.txt"), timeline = Path("timeline.json");
    Config("[[module]]\nttl_log = \"" + ttl + "\"\n");
    setenv("M24SIM_TRACE", trace.c_str(), 1);
    setenv("M24SIM_TIMELINE", timeline.c_str(), 1);
    std::string out;
    int status = RunHelperFor({"ttl-limited", std::to_string(limit), std::to_string(changes)}, 60000, &out);
    unsetenv("M24SIM_TRACE");
    unsetenv("M24SIM_TIMELINE");
    ASSERT_EQ(status, 0) << out;

    std::vector<std::string> told = Lines(out);
    std::sort(told.begin(), told.end());
    std::vector<std::string> want = {
        "m24sim: " + timeline + ": the timeline cannot be written: File too large; recording stopped",
        "m24sim: " + trace + ": the trace file cannot be written: File too large; no further calls are traced",
        "m24sim: " + ttl + ": the TTL log cannot be written: File too large; no further changes are logged",
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(told, want);

    // The trace: a prefix of the calls made, every line whole.
    std::string text = e2e::ReadFile(trace);
    EXPECT_LE(text.size(), limit);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "no torn line";
    std::vector<std::string> calls = {"CreateQInstance(\"m610\") = ok", "OpenModule(slot=0) = 1", "ENABLE_TTL_OUT(enable=1) = 1"};
    for (int i = 1; i <= changes; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "TTL_OUT(value=0x%04X) = 1", i);
        calls.push_back(line);
    }
    std::vector<std::string> lines = Lines(text);
    ASSERT_LT(lines.size(), calls.size());
    EXPECT_EQ(lines, std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(lines.size())));

    // The TTL log: "0 <word> 1" for the enable and for every change, a prefix.
    text = e2e::ReadFile(ttl);
    EXPECT_LE(text.size(), limit);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "no torn line";
    lines = Lines(text);
    ASSERT_LT(lines.size(), static_cast<size_t>(changes));
    for (size_t i = 0; i < lines.size(); i++) {
        char line[32];
        std::snprintf(line, sizeof line, "0 %04X 1", static_cast<unsigned>(i));
        ASSERT_EQ(lines[i], line) << "line " << i;
    }

    // The timeline: whole events, an array once closed, as after a kill.
    text = e2e::ReadFile(timeline);
    EXPECT_LE(text.size(), limit);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}') << "no torn event";
    std::vector<Json> events = Events(text + "\n]");
    EXPECT_EQ(Named(events, "recording start").size(), 1u);
    EXPECT_FALSE(Named(events, "TTL_OUT").empty());
}

// A queue too small for a burst of events: what does not fit is dropped, counted and told
// once when the file is closed; the file still holds whole events and its end.
TEST_F(DiagTest, AFullTimelineQueueDropsWholeEventsAndTellsTheCountOnce) {
    Config("writer_queue_kib = 1\nmodule = []\n");
    const std::string file = Path("burst.json");
    setenv("M24SIM_TIMELINE", file.c_str(), 1);
    const size_t calls = 2000;
    for (size_t i = 0; i < calls; i++) GetDllVersion();
    ::testing::internal::CaptureStderr();
    StopRecording();
    std::string told = ::testing::internal::GetCapturedStderr();

    const std::string prefix = "m24sim: " + file + ": the timeline's queue (1 KiB) was full: ";
    ASSERT_EQ(told.rfind(prefix, 0), 0u) << told;
    char* end = nullptr;
    unsigned long long dropped = std::strtoull(told.c_str() + prefix.size(), &end, 10);
    EXPECT_EQ(std::string(end), " events dropped\n") << "one line";
    EXPECT_GT(dropped, 0u);

    std::vector<Json> events = Events(e2e::ReadFile(file));
    EXPECT_EQ(Named(events, "GetDllVersion").size() + dropped, calls) << "every call is in the file or counted";
    EXPECT_EQ(Named(events, "recording start").size(), 1u);
    EXPECT_EQ(Named(events, "recording stop").size(), 1u);
}

// The capture cannot keep up (a queue of 1 KiB, written every 100 ms): it ends at the first
// frame that did not fit, so it holds an exact prefix of the output (a cyclic period of 997
// frames, so that a hole anywhere would show), with a header that counts it, and the end
// is told with the frames kept and dropped.
TEST_F(DiagTest, ACaptureWhoseQueueOverflowsEndsWithAnExactPrefixAndSaysSo) {
    const std::string wav = Path("dac.wav");
    const int period = 997;
    Config("writer_queue_kib = 1\n[[module]]\ncapture_dac = \"" + wav + "\"\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(WriteDacParams(m, 1, DacFlagAlwaysSet | DacFlagCyclic, 0, period));
    IoRing ring(m->GetModuleHandle(), 1, period * 4);
    for (int i = 0; i < period; i++) {
        ring.Buffer(0)[2 * i] = static_cast<int16_t>(i);
        ring.Buffer(0)[2 * i + 1] = static_cast<int16_t>(-i);
    }
    ASSERT_TRUE(ring.Write(0));
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(ring.Wait(0, 10000, &bytes, &error));
    ASSERT_TRUE(m->START_DAC());
    ASSERT_TRUE(WaitFor([&] { return Stats().DacSamples >= 30000; }, 20000));
    ::testing::internal::CaptureStderr();
    Release();
    std::string told = ::testing::internal::GetCapturedStderr();

    Wav w = ReadWav(wav);
    ASSERT_GT(w.Frames(), 0u);
    for (size_t f = 0; f < w.Frames(); f++) {
        ASSERT_EQ(w.samples[2 * f], static_cast<int16_t>(f % period)) << "frame " << f;
        ASSERT_EQ(w.samples[2 * f + 1], static_cast<int16_t>(-static_cast<int>(f % period))) << "frame " << f;
    }
    const std::string prefix = "m24sim: cannot write the DAC capture " + wav + ": its queue (1 KiB) was full; the capture ends after " +
                               std::to_string(w.Frames()) + " frames (";
    ASSERT_EQ(told.rfind(prefix, 0), 0u) << told;
    char* end = nullptr;
    unsigned long long dropped = std::strtoull(told.c_str() + prefix.size(), &end, 10);
    EXPECT_EQ(std::string(end), " frames dropped)\n");
    EXPECT_GE(w.Frames() + dropped, 30000u) << "every frame played is kept or counted";
}

// "%p" in every file name is the process number ("%%" a percent sign): two programs with
// one configuration write files of their own.
TEST_F(DiagTest, PercentPNamesTheFilesOfEachProcess) {
    Config("report = \"report-%p.txt\"\n[[module]]\ncapture_dac = \"dac-%p.wav\"\nttl_log = \"ttl-%%-%p.txt\"\n");
    setenv("M24SIM_TRACE", Path("trace-%p.txt").c_str(), 1);
    setenv("M24SIM_TIMELINE", Path("timeline-%p.json").c_str(), 1);
    long pids[2] = {0, 0};
    for (long& pid : pids) {
        std::string out;
        ASSERT_EQ(RunHelperFor({"stream-ms", "100"}, 60000, &out, &pid), 0) << out;
        EXPECT_EQ(out, "");
    }
    unsetenv("M24SIM_TRACE");
    unsetenv("M24SIM_TIMELINE");
    ASSERT_NE(pids[0], pids[1]);
    for (long pid : pids) {
        SCOPED_TRACE(pid);
        const std::string n = std::to_string(pid);
        EXPECT_EQ(ReadLines(Path("trace-" + n + ".txt")).at(0), "CreateQInstance(\"m610\") = ok");
        EXPECT_EQ(ReadLines(Path("report-" + n + ".txt")).at(0), "module_open=1");
        EXPECT_EQ(Named(Events(e2e::ReadFile(Path("timeline-" + n + ".json"))), "recording stop").size(), 1u);
        EXPECT_EQ(ReadWav(Path("dac-" + n + ".wav")).rate, 100000u);
        EXPECT_TRUE(Look(Path("ttl-%-" + n + ".txt")).ok);
    }
}

// A program exits while two other threads of it call the library without pause: the exit
// still writes the report and closes the timeline, and says nothing of skipping either.
// (Giving up at once on a busy lock, it used to skip both without a word.)
TEST_F(DiagTest, ExitWritesTheReportAndTheTimelinesEndWhileOtherThreadsAreCalling) {
    const std::string report = Path("report.txt"), timeline = Path("exit.json");
    Config("[[module]]\n");
    setenv("M24SIM_REPORT", report.c_str(), 1);
    setenv("M24SIM_TIMELINE", timeline.c_str(), 1);
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        std::remove(report.c_str());
        std::string out;
        EXPECT_EQ(RunHelperFor({"exit-while-calling"}, 60000, &out), 0) << out;
        // Calls come faster than a slow disk may take their events: a drop count is all
        // that may be said.
        for (const std::string& line : Lines(out)) {
            EXPECT_NE(line.find(" events dropped"), std::string::npos) << line;
        }
        EXPECT_EQ(ReportValue("module_open"), "1");
        EXPECT_EQ(ReportValue("ttl_out"), "90");
        // The file holds millions of call slices: its end is looked at, not parsed whole.
        std::string text = e2e::ReadFile(timeline);
        ASSERT_GE(text.size(), 200u);
        std::string tail = text.substr(text.size() - 200);
        EXPECT_EQ(tail.substr(tail.size() - 4), "}\n]\n") << "the array is closed";
        EXPECT_NE(tail.find("\"name\":\"recording stop\""), std::string::npos) << tail;
    }
    unsetenv("M24SIM_REPORT");
}

}  // namespace
}  // namespace simtest
