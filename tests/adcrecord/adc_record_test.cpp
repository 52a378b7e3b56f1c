// adc_record end to end against the simulated module: recordings checked sample by sample,
// the keys while idle and while recording, the start-up clean-up, samples the module had to
// drop, and every acquisition failure together with the state the program returns to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::CountingInputs;
using e2e::EndsWith;
using e2e::IsCounterRecording;
using e2e::Key;
using e2e::Result;
using e2e::Run;
using e2e::Sandbox;

const char* const kHelpEnd = "[Esc] - exit\n";
const char* const kEscape = "\x1b";
const size_t kBlockBytes = 200000;
const uint16_t kInput1Start = 20000;

const std::string kStartUpText =
    "** M-610 ADC test **\n"
    "\n"
    "Connected to M610 (S/N 610A0001, Fosc = 48 MHz).\n"
    "Ready to test with ADC frequency 100000 Hz.\n"
    "\n"
    "[A]   - start/stop ADC\n"
    "[S]   - sleep (uses ADC thread)\n"
    "[Esc] - exit\n";

// Module calls as ModuleCalls shows them.
const std::string kStopAdc = "STOP_ADC()=1";
const std::string kSetPars = "SET_ADC_PARS(count=2,list=0000,rate=100.000)=1";
const std::string kSleep = "WriteModuleMemory(count=1,address=0x0430,data=01)=1";
const std::string kStats = "ReadModuleMemory(count=20,address=0x10C0)=1";
const std::string kRelease = "ReleaseInstance()=1";
// The end of every recording: the converter stops, the reads in flight are cancelled, what
// the module still holds is read out until a read comes back short (cancelled after its
// wait), and then the statistics are read.
const std::string kStopProtocol = kStopAdc + " CancelIo Reads CancelIo " + kStats;
// One recording: the first read goes out before the converter starts; the statistics (the
// overrun count) are read just after the start and at the stop.
const std::string kRecording = kSetPars + " Reads START_ADC()=1 " + kStats + " Reads " + kStopProtocol;

// Inputs 0 and 1 count scans, input 1 from 20000, so every sample of a recording says where
// it belongs: sample 2k holds k and sample 2k + 1 holds 20000 + k (16 bits, wrapping).
std::string CounterConfig(const std::string& moduleExtra = "") {
    return CountingInputs(kInput1Start, 1, moduleExtra);
}

size_t Samples(const std::string& data) { return data.size() / 2; }

std::string File(const Sandbox& box, const char* name) { return e2e::ReadFile(box.workDir + "/" + name); }

// Inputs 0 and 1 count in steps of 2, input 1 from 1: every sample holds its own index since
// the converter's start (16 bits, wrapping), lost samples counted, so a hole shows as a jump.
std::string IndexConfig(const std::string& moduleExtra = "") { return CountingInputs(1, 2, moduleExtra); }

// A recording of IndexConfig inputs that starts at the first sample of its recording (index
// 0) and holds whole frames of one scan each. `jumped` gets the sum of its holes (each known
// modulo 65536), `holes` their number.
::testing::AssertionResult IsIndexRecordingFromItsStart(const std::string& data, unsigned long* holes,
                                                        unsigned long* jumped) {
    *holes = *jumped = 0;
    if (data.empty() || data.size() % 4 != 0) return ::testing::AssertionFailure() << "size " << data.size();
    uint16_t expected = 0;
    for (size_t i = 0; i < data.size() / 2; i++) {
        uint16_t value = static_cast<uint16_t>(static_cast<uint8_t>(data[2 * i]) |
                                               static_cast<uint8_t>(data[2 * i + 1]) << 8);
        if (i == 0 && value != 0)
            return ::testing::AssertionFailure() << "the file begins with index " << value << ", not 0";
        if (value % 2 != i % 2)
            return ::testing::AssertionFailure() << "sample " << i << " holds index " << value << ": channels swapped";
        if (value != expected) {
            (*holes)++;
            *jumped += static_cast<uint16_t>(value - expected);
        }
        expected = static_cast<uint16_t>(value + 1);
    }
    return ::testing::AssertionSuccess();
}

// A recording of IndexConfig inputs in which the module dropped `lost` samples: from its own
// start, in whole frames of one scan each (no hole shifted the channels), with at least one
// hole, and holes that add up to `lost` (each hole is known only modulo 65536; the caller
// checks the total against the module).
::testing::AssertionResult IsIndexRecordingWithHoles(const std::string& data, unsigned long lost) {
    unsigned long holes = 0, jumped = 0;
    ::testing::AssertionResult fromStart = IsIndexRecordingFromItsStart(data, &holes, &jumped);
    if (!fromStart) return fromStart;
    if (holes == 0) return ::testing::AssertionFailure() << "no hole in " << data.size() << " bytes";
    if (jumped % 65536 != lost % 65536)
        return ::testing::AssertionFailure() << holes << " holes jump by " << jumped << ", the module lost " << lost;
    return ::testing::AssertionSuccess();
}

// The acquisition lines of a run ("ADC: ..."), without their prefix.
std::vector<std::string> AdcLines(const Result& r) {
    std::vector<std::string> lines;
    for (const std::string& line : e2e::SplitLines(r.out))
        if (line.rfind("ADC: ", 0) == 0) lines.push_back(line.substr(5));
    return lines;
}

// One recording of a run: the acquisition lines from its "ADC started" up to the next one.
std::vector<std::vector<std::string>> RecordingLines(const Result& r) {
    std::vector<std::vector<std::string>> recordings;
    for (const std::string& line : AdcLines(r)) {
        if (line == "ADC started") recordings.emplace_back();
        if (!recordings.empty()) recordings.back().push_back(line);
    }
    return recordings;
}

// The count of a recording's "samples lost: N" line, or -1 when it has none.
long long RecordingLoss(const std::vector<std::string>& lines) {
    long long n = -1;
    for (const std::string& line : lines) {
        size_t at = line.find("samples lost: ");
        if (at != std::string::npos) n = std::stoll(line.substr(at + 14));
    }
    return n;
}

// The number in the last "samples lost: N" line of a run, or -1 when there is none.
long LostCount(const Result& r) { return static_cast<long>(RecordingLoss(AdcLines(r))); }

// Recordings without loss print nothing but what they always printed: the acquisition lines
// of a recording, or of a whole run.
void ExpectNoLossReportedIn(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        EXPECT_TRUE(line == "ADC started" || line == "data..." || line == "ADC stopped") << line;
}
void ExpectNoLossReported(const Result& r) { ExpectNoLossReportedIn(AdcLines(r)); }

// The converter, memory and cancel calls of a run in order, one token each, spaces removed:
// "STOP_ADC()=1", "WriteModuleMemory(count=1,address=0x0430,data=01)=1", ... A run of
// accepted reads shows as "Reads", a refused read as "ReadRefused", a cancel as "CancelIo"
// (the library's own cancel when ReleaseInstance closes the data handle is not traced).
std::string ModuleCalls(const Result& r) {
    static const char* const shown[] = {"SET_ADC_PARS(", "START_ADC(", "STOP_ADC(", "WriteModuleMemory(",
                                        "ReadModuleMemory(", "ReleaseInstance("};
    std::string out;
    for (const std::string& line : r.trace) {
        std::string token;
        if (line.rfind("ReadFile(", 0) == 0) {
            token = line.find("= pending") != std::string::npos ? "Reads" : "ReadRefused";
        } else if (line.rfind("CancelIo(", 0) == 0) {
            token = "CancelIo";
        } else {
            for (const char* prefix : shown)
                if (line.rfind(prefix, 0) == 0)
                    for (char c : line)
                        if (c != ' ') token += c;
        }
        if (token.empty()) continue;
        if (token == "Reads" && out.size() >= 5 && out.compare(out.size() - 5, 5, "Reads") == 0) continue;
        if (!out.empty()) out += ' ';
        out += token;
    }
    return out;
}

std::string Calls(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}


// Every run must end the same way: on its own, with status 0, quietly on standard error
// (a sanitizer report would show there), and with the interface released last.
void ExpectCleanEnd(const Result& r, const std::string& lastText = "Done.\n") {
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 0) << "ended by signal " << r.termSignal << "\n" << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(EndsWith(r.out, lastText)) << r.out;
    EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
}

Run Recorder(const std::string& config, std::vector<Key> keys) {
    Run run;
    run.program = "adc_record";
    run.config = config;
    run.keys = std::move(keys);
    return run;
}

// ---- Recording ------------------------------------------------------------------------

// Three recordings of 2.5 s, 1.5 s and 1.6 s: each file holds every sample the module
// delivered from its start to its stop, once and in order, including the part of a block
// that was still being filled when the key came.
TEST(AdcRecord, EveryRecordingHoldsEverySampleOnceAndInOrder) {
    Sandbox box;
    Result r = box.run(Recorder(CounterConfig(), {
                                                     {kHelpEnd, 0, "a"},
                                                     {"ADC: ADC started", 2500, "a"},
                                                     {"ADC: ADC stopped", 300, "A", 0, true},
                                                     {"ADC: ADC started", 1500, "a", 0, true},
                                                     {"ADC: ADC stopped", 300, "a", 0, true},
                                                     {"ADC: ADC started", 1600, "a", 0, true},
                                                     {"ADC: ADC stopped", 300, kEscape, 0, true},
                                                 }));
    ExpectCleanEnd(r);
    EXPECT_EQ(r.out.rfind(kStartUpText, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("ADC: data...\n"), std::string::npos);
    EXPECT_EQ(ModuleCalls(r), Calls({kStopAdc, kRecording, kRecording, kRecording, kRelease}));
    ExpectNoLossReported(r);

    const std::string first = e2e::ReadFile(box.workDir + "/adc001.dat");
    const std::string second = e2e::ReadFile(box.workDir + "/adc002.dat");
    const std::string third = e2e::ReadFile(box.workDir + "/adc003.dat");
    EXPECT_TRUE(IsCounterRecording(first));
    EXPECT_TRUE(IsCounterRecording(second));
    EXPECT_TRUE(IsCounterRecording(third));
    // 2.5 s at 200000 bytes per second: more than the two whole blocks.
    EXPECT_GT(first.size(), 2 * kBlockBytes);
    EXPECT_GT(second.size(), kBlockBytes);
    EXPECT_GT(third.size(), kBlockBytes);
    EXPECT_FALSE(fs::exists(box.workDir + "/adc004.dat"));

    // The last recording against the module's own count: everything it acquired up to
    // STOP_ADC is in the file, in whole frames (a last sample without its partner is not).
    ASSERT_EQ(r.report.count("adc_samples"), 1u);
    EXPECT_EQ(third.size() % 4, 0u);
    EXPECT_EQ(Samples(third), std::stoul(r.report["adc_samples"]) / 2 * 2);
    EXPECT_EQ(r.report["adc_overruns"], "0");
}

// A read that completes with fewer bytes than asked for contributes exactly those bytes.
TEST(AdcRecord, ShortCompletionWritesOnlyItsBytes) {
    Sandbox box;
    Result r = box.run(Recorder(CounterConfig("[module.stream]\nread_short = 2\nread_short_bytes = 1000\n"),
                                {
                                    {kHelpEnd, 0, "a"},
                                    {"ADC: ADC started", 2300, "a"},
                                    {"ADC: ADC stopped", 0, kEscape},
                                }));
    ExpectCleanEnd(r);
    EXPECT_EQ(ModuleCalls(r), Calls({kStopAdc, kRecording, kRelease}));
    const std::string data = e2e::ReadFile(box.workDir + "/adc001.dat");
    EXPECT_TRUE(IsCounterRecording(data));
    EXPECT_GT(data.size(), 2 * kBlockBytes);
}

// "ADC stopped" is the word that a recording is over: when it appears, the file is closed
// and holds everything, the part of a block that the stop cut short included, in whole
// frames. Three recordings stopped at different points of their blocks, the last one by
// Escape; the helper notes the files as each message passes.
TEST(AdcRecord, StopMessageComesOnceTheFileIsCompleteAndClosed) {
    Sandbox box;
    e2e::Run run = Recorder(CounterConfig(), {
                                                 {kHelpEnd, 0, "a"},
                                                 {"ADC: ADC started", 700, "a"},
                                                 {"ADC: ADC stopped", 300, "a", 0, true},
                                                 {"ADC: ADC started", 1300, "a", 0, true},
                                                 {"ADC: ADC stopped", 300, "a", 0, true},
                                                 {"ADC: ADC started", 1700, kEscape, 0, true},
                                             });
    const std::string log = box.path("files.log");
    run.program = "adcrecord_watch_files";
    run.args = {log, "adc_record"};
    Result r = box.run(run);
    ExpectCleanEnd(r);
    ExpectNoLossReported(r);
    EXPECT_EQ(ModuleCalls(r), Calls({kStopAdc, kRecording, kRecording, kRecording, kRelease}));

    // "ADC: ADC stopped|adc001.dat=... adc002.dat=...+open ..." per stop, in order.
    std::vector<std::string> stops;
    for (const std::string& line : e2e::SplitLines(e2e::ReadFile(log)))
        if (line.rfind("ADC: ADC stopped|", 0) == 0) stops.push_back(line.substr(line.find('|') + 1));
    ASSERT_EQ(stops.size(), 3u) << e2e::ReadFile(log);
    for (size_t k = 0; k < stops.size(); k++) {
        const std::string name = "adc00" + std::to_string(k + 1) + ".dat";
        const std::string data = File(box, name.c_str());
        SCOPED_TRACE(name + " at the stop message: " + stops[k]);
        // Its entry is "<name>=<final size>", without "+open".
        std::string entry;
        for (size_t from = 0; from < stops[k].size();) {
            size_t end = std::min(stops[k].find(' ', from), stops[k].size());
            if (stops[k].compare(from, name.size() + 1, name + "=") == 0) entry = stops[k].substr(from, end - from);
            from = end + 1;
        }
        EXPECT_EQ(entry, name + "=" + std::to_string(data.size()));
        EXPECT_GT(data.size(), 0u);
        EXPECT_EQ(data.size() % 4, 0u);
        EXPECT_TRUE(IsCounterRecording(data));
    }
}

// ---- Samples the module dropped ---------------------------------------------------------

// The whole program is held for 3.5 s while it records, longer than the two reads in
// flight and the module's FIFO can take: the module drops samples and counts them. The
// user is told how many, in a line of its own before "ADC stopped", however the recording
// ends; the file holds exactly the samples the module delivered, with the hole where the
// dropped ones would be.
TEST(AdcRecordLoss, DroppedSamplesAreReportedWithTheModulesCount) {
    struct Case {
        const char* name;
        std::vector<Key> end;  // after the hold
        std::string tail;      // the end of standard output, after the loss line
    };
    const Case cases[] = {
        {"stopped by A", {{"", 1500, "a"}, {"ADC: ADC stopped", 300, kEscape}}, "ADC: ADC stopped\nDone.\n"},
        {"ended by Escape", {{"", 1500, kEscape}}, "ADC: ADC stopped\nDone.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::vector<Key> keys = {{kHelpEnd, 0, "a"}, {"ADC: ADC started", 300, "", 3500}};
        keys.insert(keys.end(), c.end.begin(), c.end.end());
        Result r = box.run(Recorder(IndexConfig(), keys));
        ExpectCleanEnd(r);

        ASSERT_EQ(r.report.count("adc_overruns"), 1u);
        const unsigned long lost = std::stoul(r.report["adc_overruns"]);
        ASSERT_GT(lost, 0u);
        EXPECT_TRUE(EndsWith(r.out, "ADC: FIFO overrun, samples lost: " + std::to_string(lost) + "\n" + c.tail))
            << r.out;
        const std::vector<std::string> lines = AdcLines(r);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.rfind("FIFO overrun", 0) == 0; }),
                  1)
            << r.out;
        const std::string data = File(box, "adc001.dat");
        EXPECT_TRUE(IsIndexRecordingWithHoles(data, lost));
        // Delivered = acquired - dropped, all of it in the file but a sample that lacked its
        // partner at the end: nothing else went missing.
        const unsigned long delivered = std::stoul(r.report["adc_samples"]) - lost;
        EXPECT_EQ(Samples(data), delivered - delivered % 2);
    }
}

// A recording that a failure ends after samples were dropped: the failure's message first,
// then the loss, neither replacing the other.
TEST(AdcRecordLoss, LossAfterAFailureFollowsTheFailureMessage) {
    Sandbox box;
    // Reads 1 and 2 are in flight during the hold; read 4 is the second one issued after it.
    Result r = box.run(Recorder(IndexConfig("[module.stream]\nread_error_at = 4\n"),
                                {{kHelpEnd, 0, "a"},
                                 {"ADC: ADC started", 300, "", 3500},
                                 {"ADC: Data stream interrupted", 300, kEscape}}));
    ExpectCleanEnd(r);
    ASSERT_EQ(r.report.count("adc_overruns"), 1u);
    const std::string lost = r.report["adc_overruns"];
    EXPECT_NE(lost, "0");
    const std::string data = File(box, "adc001.dat");
    EXPECT_TRUE(IsIndexRecordingWithHoles(data, std::stoul(lost)));
    // The file ends at the failure; what the module acquired after it is counted with the
    // dropped samples: everything acquired is in the file or in the count.
    const unsigned long missing = std::stoul(r.report["adc_samples"]) - Samples(data);
    EXPECT_GT(missing, std::stoul(lost));
    EXPECT_NE(r.out.find("ADC: Data stream interrupted, stopping ADC\nADC: Recording incomplete, samples lost: " +
                         std::to_string(missing) + "\nDone.\n"),
              std::string::npos)
        << r.out;
}

// ---- Start-up -------------------------------------------------------------------------

// adc_record deletes "adc*.dat" through FindFirstFileA. On Windows the pattern also matches
// a file's short 8.3 name: "adc001.data" is ADC001~1.DAT there and goes too, while the
// POSIX layer matches long names only and keeps it.
TEST(AdcRecord, StartUpDeletesTheRecordingsOfTheDirectoryAndNothingElse) {
    Sandbox box;
    std::vector<std::string> recordings = {"adc001.dat", "adc002.dat", "adc1234.dat",
                                           "adc.dat",    "adcnotes.dat", "ADC007.DAT"};
    std::vector<std::string> others = {"adc001.txt", "adc001.dat.bak", "xadc001.dat", "data.dat",
                                       "adc001.da",  "sub/adc001.dat"};
#ifdef M24_WINE_RUN
    recordings.push_back("adc001.data");
#else
    others.push_back("adc001.data");
#endif
    fs::create_directory(box.workDir + "/sub");
    fs::create_directory(box.workDir + "/adcdir.dat");
    for (const auto& name : recordings) e2e::WriteFile(box.workDir + "/" + name, "old");
    for (const auto& name : others) e2e::WriteFile(box.workDir + "/" + name, "keep");

#ifdef M24_WINE_RUN
    // A Windows program reads keys from the console only, never from a redirected standard
    // input: the run is ended at the wrapper's time limit (status 137), still waiting for one.
    e2e::Run run = Recorder(CounterConfig(), {});
    run.env = {{"WINE_RUN_LIMIT", "20"}};
    Result r = box.run(run);
    EXPECT_EQ(r.exitCode, 137) << r.out << r.err;
    EXPECT_EQ(r.out, kStartUpText);
    EXPECT_EQ(r.err, "");
#else
    Result r = box.run(Recorder(CounterConfig(), {{kHelpEnd, 0, kEscape}}));
    ExpectCleanEnd(r);
#endif
    for (const auto& name : recordings) EXPECT_FALSE(fs::exists(box.workDir + "/" + name)) << name;
    for (const auto& name : others) EXPECT_EQ(e2e::ReadFile(box.workDir + "/" + name), "keep") << name;
    EXPECT_TRUE(fs::is_directory(box.workDir + "/adcdir.dat"));
}

// ---- Keys -----------------------------------------------------------------------------

TEST(AdcRecordKeys, KeysTypedBeforeTheHelpAreDiscarded) {
    Sandbox box;
    // Written as soon as the program starts, long before it has connected.
    Result r = box.run(Recorder(CounterConfig(), {{"", 0, "aA"}, {kHelpEnd, 300, kEscape}}));
    ExpectCleanEnd(r);
    EXPECT_EQ(r.out, kStartUpText + "Done.\n");
    EXPECT_EQ(ModuleCalls(r), Calls({kStopAdc, kRelease}));
}

TEST(AdcRecordKeys, OtherKeysDoNothing) {
    Sandbox box;
    Result r = box.run(Recorder(CounterConfig(), {{kHelpEnd, 0, "xq1 \r\n\t\x01\x7f\xe0HPbBdD"}, {"", 500, kEscape}}));
    ExpectCleanEnd(r);
    EXPECT_EQ(r.out, kStartUpText + "Done.\n");
    EXPECT_EQ(ModuleCalls(r), Calls({kStopAdc, kRelease}));
}

TEST(AdcRecordKeys, SleepWhileIdleWritesTheSleepByteOnly) {
    Sandbox box;
    Result r = box.run(Recorder(CounterConfig(), {{kHelpEnd, 0, "s"}, {"ADC: Sleep mode engaged", 0, kEscape}}));
    ExpectCleanEnd(r);
    EXPECT_EQ(r.out, kStartUpText + "ADC: Sleep mode engaged\nDone.\n");
    EXPECT_EQ(ModuleCalls(r), Calls({kStopAdc, kSleep, kRelease}));
    EXPECT_EQ(r.report["sleep"], "1");
    EXPECT_FALSE(fs::exists(box.workDir + "/adc001.dat"));
}

TEST(AdcRecordKeys, SleepWhileRecordingStopsTheRecordingThenSleepsOnce) {
    Sandbox box;
    Result r = box.run(Recorder(CounterConfig(), {
                                                     {kHelpEnd, 0, "a"},
                                                     {"ADC: ADC started", 1300, "S"},
                                                     {"ADC: Sleep mode engaged", 300, kEscape},
                                                 }));
    ExpectCleanEnd(r);
    EXPECT_EQ(ModuleCalls(r), Calls({kStopAdc, kRecording, kSleep, kRelease}));
    EXPECT_EQ(r.report["sleep"], "1");
    const std::string data = e2e::ReadFile(box.workDir + "/adc001.dat");
    EXPECT_TRUE(IsCounterRecording(data));
    EXPECT_GT(data.size(), kBlockBytes);
}

TEST(AdcRecordKeys, EscapeWhileRecordingClosesTheRecordingBeforeTheEnd) {
    Sandbox box;
    Result r = box.run(Recorder(CounterConfig(), {{kHelpEnd, 0, "A"}, {"ADC: ADC started", 1300, kEscape}}));
    ExpectCleanEnd(r, "ADC: ADC stopped\nDone.\n");
    EXPECT_EQ(ModuleCalls(r), Calls({kStopAdc, kRecording, kRelease}));
    const std::string data = e2e::ReadFile(box.workDir + "/adc001.dat");
    EXPECT_TRUE(IsCounterRecording(data));
    EXPECT_GT(data.size(), kBlockBytes);
    EXPECT_EQ(r.report["adc_running"], "0");
}

// Keys typed on a terminal faster than the recorder starts and stops a recording: each one
// is carried out, in order, Escape excepted. Every pair of "a" is one complete recording. (On a terminal the
// key help shows before the keys typed until then are discarded: the first key waits a
// little.)
TEST(AdcRecordKeys, KeysTypedInQuickSuccessionAreEachCarriedOut) {
    struct Case {
        const char* name;
        std::vector<Key> keys;
        size_t recordings;
        bool sleep;  // the keys end with "s": the module is put to sleep after the last stop
    };
    const Case cases[] = {
        {"two keys 1 ms apart",
         {{kHelpEnd, 300, "a"}, {"", 1, "a"}, {"ADC: ADC stopped", 0, kEscape}},
         1,
         false},
        {"two keys at once", {{kHelpEnd, 300, "aa"}, {"ADC: ADC stopped", 0, kEscape}}, 1, false},
        // Escape would end the program at once, before the keys ahead of it are carried out;
        // the message of the closing "s" is the cue for it.
        {"21 keys pasted",
         {{kHelpEnd, 300, std::string(20, 'a') + "s"}, {"ADC: Sleep mode engaged", 0, kEscape}},
         10,
         true},
        // Escape does not wait its turn: the keys ahead of it that are not yet carried out
        // when it comes go with it.
        {"20 keys and Escape pasted", {{kHelpEnd, 300, std::string(20, 'a') + kEscape}}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        e2e::Run run = Recorder(CounterConfig(), c.keys);
        run.program = "e2e_pty_run";
        run.args = {"adc_record"};
        Result r = box.run(run);
        ExpectCleanEnd(r, c.sleep ? "ADC: Sleep mode engaged\nDone.\n" : "ADC: ADC stopped\nDone.\n");
        EXPECT_EQ(e2e::CountLines(r.trace, "START_ADC() = 1"), c.recordings);
        std::string calls = kStopAdc;
        for (size_t k = 0; k < c.recordings; k++) calls += " " + kRecording;
        if (c.sleep) calls += " " + kSleep;
        EXPECT_EQ(ModuleCalls(r), calls + " " + kRelease);
        for (size_t k = 1; k <= c.recordings + 1; k++) {
            char name[16];
            snprintf(name, sizeof name, "adc%03zu.dat", k);
            if (k > c.recordings) {
                EXPECT_FALSE(fs::exists(box.workDir + "/" + name)) << name;
            } else {
                EXPECT_TRUE(IsCounterRecording(File(box, name))) << name;
            }
        }
        EXPECT_EQ(r.report["sleep"], c.sleep ? "1" : "0");
        if (!c.sleep) {
            EXPECT_EQ(r.out, kStartUpText + "ADC: ADC started\nADC: ADC stopped\nDone.\n");
        }
    }
}

// ---- Failures -------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::string moduleExtra;             // faults for CounterConfig
    std::vector<Key> keys;
    std::string message;                 // line the failure prints
    std::string calls;                   // expected ModuleCalls; empty: not compared
    std::function<void(const Sandbox&, const Result&)> check;
};

std::string Fault(const std::string& body) { return "[[module.fault]]\n" + body; }  // body: op and when

// One complete recording, in adc001.dat, and no further file.
void OnlyFirstFileRecorded(const Sandbox& box, const Result&) {
    EXPECT_TRUE(IsCounterRecording(File(box, "adc001.dat")));
    EXPECT_GT(File(box, "adc001.dat").size(), kBlockBytes);
    EXPECT_FALSE(fs::exists(box.workDir + "/adc002.dat"));
}

// The failed recording kept the one block it completed; the next one took the next number.
void OneBlockThenTheNextFile(const Sandbox& box, const Result&) {
    EXPECT_EQ(File(box, "adc001.dat").size(), kBlockBytes);
    EXPECT_TRUE(IsCounterRecording(File(box, "adc001.dat")));
    EXPECT_TRUE(IsCounterRecording(File(box, "adc002.dat")));
    EXPECT_GT(File(box, "adc002.dat").size(), kBlockBytes);
    EXPECT_FALSE(fs::exists(box.workDir + "/adc003.dat"));
}

const std::vector<FailureCase>& FailureCases() {
    static const std::vector<FailureCase> cases = {
        {"SetParameters",
         Fault("op = \"SET_ADC_PARS\"\nat = 1\n"),
         {{kHelpEnd, 0, "a"},
          {"ADC: Cannot set ADC parameters", 200, "a"},
          {"ADC: ADC started", 1300, "a"},
          {"ADC: ADC stopped", 0, kEscape}},
         "ADC: Cannot set ADC parameters\n",
         Calls({kStopAdc, "SET_ADC_PARS(count=2,list=0000,rate=100.000)=0", kRecording, kRelease}),
         OnlyFirstFileRecorded},
        {"FirstReadRefused",
         // Only the first read is refused: the second attempt records into the same number.
         "[module.stream]\nread_submit_error_at = 1\n",
         {{kHelpEnd, 0, "a"},
          {"ADC: ReadFile() failed during start", 200, "a"},
          {"ADC: ADC started", 1300, "a"},
          {"ADC: ADC stopped", 0, kEscape}},
         "ADC: ReadFile() failed during start\n",
         // No converter start after the refused read.
         Calls({kStopAdc, kSetPars, "ReadRefused", kRecording, kRelease}),
         OnlyFirstFileRecorded},
        {"FirstReadRefusedLeavesAnEmptyFile",
         "[module.stream]\nread_submit_error_from = 1\n",
         {{kHelpEnd, 0, "a"}, {"ADC: ReadFile() failed during start", 200, kEscape}},
         "ADC: ReadFile() failed during start\n",
         Calls({kStopAdc, kSetPars, "ReadRefused", kRelease}),
         [](const Sandbox& box, const Result&) {
             EXPECT_TRUE(fs::exists(box.workDir + "/adc001.dat"));
             EXPECT_EQ(File(box, "adc001.dat").size(), 0u);
         }},
        {"StartAdc",
         Fault("op = \"START_ADC\"\nat = 1\n"),
         {{kHelpEnd, 0, "a"},
          {"ADC: Cannot start ADC", 200, "a"},
          {"ADC: ADC started", 1300, "a"},
          {"ADC: ADC stopped", 0, kEscape}},
         "ADC: Cannot start ADC\n",
         Calls({kStopAdc, kSetPars, "Reads START_ADC()=0 CancelIo", kRecording, kRelease}),
         [](const Sandbox& box, const Result& r) {
             // The one read in flight is cancelled at once; the next start reuses the number.
             bool found = false;
             for (size_t i = 0; i + 1 < r.trace.size(); i++) {
                 if (r.trace[i] != "START_ADC() = 0") continue;
                 found = true;
                 EXPECT_EQ(r.trace[i + 1], "CancelIo() = 1");
             }
             EXPECT_TRUE(found);
             OnlyFirstFileRecorded(box, r);
         }},
        {"StartAdcLeavesAnEmptyFile",
         Fault("op = \"START_ADC\"\nalways = true\n"),
         {{kHelpEnd, 0, "a"}, {"ADC: Cannot start ADC", 200, kEscape}},
         "ADC: Cannot start ADC\n",
         Calls({kStopAdc, kSetPars, "Reads START_ADC()=0 CancelIo", kRelease}),
         [](const Sandbox& box, const Result&) {
             EXPECT_TRUE(fs::exists(box.workDir + "/adc001.dat"));
             EXPECT_EQ(File(box, "adc001.dat").size(), 0u);
         }},
        {"ReadReissueRefused",
         // Read 1 starts the recording, read 2 is the second one in flight, read 3 (the
         // re-issue after the first block) is refused; the next recording's reads are not.
         "[module.stream]\nread_submit_error_at = 3\n",
         {{kHelpEnd, 0, "a"},
          {"ADC: ReadFile() failed, stopping ADC", 300, "a"},
          // The second recording has completed two blocks (the first one, one).
          {"ADC: data...\nADC: data...\n", 300, "a"},
          {"ADC: ADC stopped", 0, kEscape}},
         "ADC: ReadFile() failed, stopping ADC\n",
         Calls({kStopAdc, kSetPars, "Reads START_ADC()=1", kStats, "Reads ReadRefused", kStopProtocol, kRecording,
                kRelease}),
         OneBlockThenTheNextFile},
        {"CompletionWithError",
         // Read 2 completes with an error, without data; the next recording's reads do not.
         "[module.stream]\nread_error_at = 2\n",
         {{kHelpEnd, 0, "a"},
          {"ADC: Data stream interrupted, stopping ADC", 300, "a"},
          // The second recording has completed three blocks (the first one shows at most
          // two "data...": its good block and the failed one).
          {"ADC: data...\nADC: data...\nADC: data...\n", 300, "a"},
          {"ADC: ADC stopped", 0, kEscape}},
         "ADC: Data stream interrupted, stopping ADC\n",
         Calls({kStopAdc, kRecording, kRecording, kRelease}),
         OneBlockThenTheNextFile},
        {"CompletionWithErrorKeepsItsData",
         // The module goes away 4 s after it was opened: the read being filled completes
         // with an error and the samples it holds.
         "[module.stream]\nunplug_after_ms = 4000\n",
         {{kHelpEnd, 0, "a"},
          {"ADC: Data stream interrupted, stopping ADC", 300, "a"},
          {"ADC: Cannot set ADC parameters", 200, kEscape}},
         "ADC: Data stream interrupted, stopping ADC\n",
         "",
         [](const Sandbox& box, const Result& r) {
             const std::string data = File(box, "adc001.dat");
             EXPECT_TRUE(IsCounterRecording(data));
             EXPECT_EQ(data.size() % 4, 0u);  // the interrupted read keeps whole frames
             ASSERT_EQ(r.report.count("adc_samples"), 1u);
             const size_t acquired = std::stoul(r.report.at("adc_samples"));
             EXPECT_GT(acquired, 0u);
             EXPECT_LE(Samples(data), acquired);
             EXPECT_LT(acquired - Samples(data), 5000u);
         }},
        {"StopAdc",
         // The converter keeps running, so the module refuses new parameters; at the end the
         // program stops it once more, so that it does not run on after the program.
         Fault("op = \"STOP_ADC\"\nat = 2\n"),
         {{kHelpEnd, 0, "a"},
          {"ADC: ADC started", 1300, "a"},
          {"ADC: Cannot stop ADC", 300, "a"},
          {"ADC: Cannot set ADC parameters", 200, kEscape}},
         "ADC: Cannot stop ADC\n",
         // Nothing is read out of a converter that runs on.
         Calls({kStopAdc, kSetPars, "Reads START_ADC()=1", kStats, "Reads STOP_ADC()=0 CancelIo", kStats,
                "SET_ADC_PARS(count=2,list=0000,rate=100.000)=0", kStopAdc, kRelease}),
         OnlyFirstFileRecorded},
        {"OverrunCountUnreadable",
         // The statistics cannot be read at the stop: the user learns that the recording may
         // have a hole, before the stop message.
         Fault("op = \"ReadModuleMemory\"\naddress = 0x10C0\nat = 2\n"),
         {{kHelpEnd, 0, "a"}, {"ADC: ADC started", 1300, "a"}, {"ADC: ADC stopped", 0, kEscape}},
         "ADC: Cannot read the overrun count, samples may be lost\nADC: ADC stopped\n",
         Calls({kStopAdc, kSetPars, "Reads START_ADC()=1", kStats, "Reads", kStopAdc,
                "CancelIo Reads CancelIo ReadModuleMemory(count=20,address=0x10C0)=0", kRelease}),
         OnlyFirstFileRecorded},
        {"OverrunCountUnreadableAtStart",
         // Without the count at the start the one at the stop is taken whole: nothing was
         // dropped, so nothing is reported.
         Fault("op = \"ReadModuleMemory\"\naddress = 0x10C0\nat = 1\n"),
         {{kHelpEnd, 0, "a"}, {"ADC: ADC started", 1300, "a"}, {"ADC: ADC stopped", 0, kEscape}},
         "ADC: ADC started\n",
         Calls({kStopAdc, kSetPars, "Reads START_ADC()=1 ReadModuleMemory(count=20,address=0x10C0)=0 Reads",
                kStopProtocol, kRelease}),
         [](const Sandbox& box, const Result& r) {
             ExpectNoLossReported(r);
             OnlyFirstFileRecorded(box, r);
         }},
        {"SleepWrite",
         Fault("op = \"WriteModuleMemory\"\naddress = 0x0430\nalways = true\n"),
         {{kHelpEnd, 0, "s"},
          {"ADC: Cannot enter sleep mode", 200, "a"},
          {"ADC: ADC started", 1300, "a"},
          {"ADC: ADC stopped", 0, kEscape}},
         "ADC: Cannot enter sleep mode\n",
         Calls({kStopAdc, "WriteModuleMemory(count=1,address=0x0430,data=01)=0", kRecording, kRelease}),
         [](const Sandbox& box, const Result& r) {
             EXPECT_TRUE(IsCounterRecording(File(box, "adc001.dat")));
             EXPECT_GT(File(box, "adc001.dat").size(), kBlockBytes);
             EXPECT_EQ(r.report.at("sleep"), "0");
         }},
    };
    return cases;
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class AdcRecordFailure : public ::testing::TestWithParam<FailureCase> {};

// Each failure prints its message, leaves the files as described, and the program goes on
// to take the next command; where the module allows it, the next recording is complete.
TEST_P(AdcRecordFailure, PrintsItsMessageAndCarriesOn) {
    const FailureCase& c = GetParam();
    Sandbox box;
    Result r = box.run(Recorder(CounterConfig(c.moduleExtra), c.keys));
    ExpectCleanEnd(r);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    if (!c.calls.empty()) {
        EXPECT_EQ(ModuleCalls(r), c.calls);
    }
    c.check(box, r);
}

INSTANTIATE_TEST_SUITE_P(AdcRecord, AdcRecordFailure, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

// The recorder with the counter inputs, in a process whose files may not grow beyond `limit`
// bytes.
Run SizeLimitedRecorder(const char* limit, std::vector<Key> keys, const std::string& config = CounterConfig()) {
    Run run = Recorder(config, std::move(keys));
    run.program = "adcrecord_fsize_limit";
    run.args = {limit, "adc_record"};
    return run;
}

// ---- Samples the module still held at a stop ---------------------------------------------

// Every sample the module acquired is in the file or in the count printed: the file holds
// whole frames, and what it lacks is exactly what the line before "ADC stopped" says (no
// line when nothing is missing).
void ExpectEverySampleAccountedFor(const Result& r, const std::string& data) {
    ASSERT_EQ(r.report.count("adc_samples"), 1u);
    EXPECT_EQ(data.size() % 4, 0u) << "torn frame";
    const long missing = std::stol(r.report.at("adc_samples")) - static_cast<long>(Samples(data));
    EXPECT_GE(missing, 0);
    EXPECT_EQ(LostCount(r), missing == 0 ? -1 : missing) << r.out;
    if (missing != 0) {
        EXPECT_NE(r.out.find("samples lost: " + std::to_string(missing) + "\nADC: ADC stopped\n"), std::string::npos)
            << r.out;
    }
}

// The process of `program` running in `dir`, or 0.
pid_t FindProcess(const std::string& dir, const std::string& program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "cwd", ec) != fs::path(dir) || ec) continue;
        std::string comm = e2e::ReadFile(entry.path().string() + "/comm");
        if (comm == program + "\n") return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// The whole program is held (SIGSTOP) for 2 s while it records, and the stop key arrives
// while it is held, so the program takes the key as soon as it runs again, before it has
// caught up with what the module acquired meanwhile. The module keeps wall time and acquires
// 100000 samples a second; the hold begins 0.3 s into a read, so that read, the one behind it
// and the FIFO (2000 samples here) have room for at most 1.72 s of samples: the module surely
// drops some. Its FIFO still holds samples at the stop: they are read out into the
// file, and only what the module dropped is missing, reported with the module's own count.
TEST(AdcRecordStop, KeyDuringAHostPauseKeepsWhatTheModuleHolds) {
    Sandbox box;
    std::atomic<bool> finished{false}, typed{false};
    std::thread typist([&] {
        // Types "a" into the program's standard input once it is seen stopped.
        while (!finished) {
            pid_t pid = FindProcess(box.workDir, "adc_record");
            if (pid != 0 && e2e::ProcessState(pid) == 'T') {
                int fd = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_WRONLY);
                if (fd >= 0) {
                    typed = write(fd, "a", 1) == 1;
                    close(fd);
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Result r = box.run(Recorder("adc_fifo_samples = 2000\n" + IndexConfig(), {{kHelpEnd, 0, "a"},
                                                                             {"ADC: data...", 300, "", 2000},
                                                                             {"ADC: ADC stopped", 0, kEscape}}));
    finished = true;
    typist.join();
    EXPECT_TRUE(typed);
    ExpectCleanEnd(r);
    const std::string data = File(box, "adc001.dat");
    ExpectEverySampleAccountedFor(r, data);
    ASSERT_EQ(r.report.count("adc_overruns"), 1u);
    const unsigned long overruns = std::stoul(r.report["adc_overruns"]);
    ASSERT_GT(overruns, 0u);
    EXPECT_EQ(LostCount(r), static_cast<long>(overruns)) << r.out;
    // The dropped samples are the last ones the module acquired before it caught up. Whether
    // the file shows them as a hole depends on whether the program took a block in before the
    // key: then later samples follow them. Either way the file starts at its recording's first
    // sample with the channels in place, and no hole is larger than what was dropped.
    unsigned long holes = 0, jumped = 0;
    EXPECT_TRUE(IsIndexRecordingFromItsStart(data, &holes, &jumped));
    EXPECT_LE(jumped, overruns);
}

// Reads stall from the third on: the module fills its FIFO and then drops samples while the
// program waits. At the stop the samples the FIFO holds cannot be read either (the stall
// holds every read); all that is missing is counted: dropped and held alike.
TEST(AdcRecordStop, ReadStallAtTheStopIsCountedWhole) {
    Sandbox box;
    Result r = box.run(Recorder(CounterConfig("[module.stream]\nread_stall_from = 3\n"),
                                {{kHelpEnd, 0, "a"}, {"ADC: data...", 2500, "a"}, {"ADC: ADC stopped", 0, kEscape}}));
    ExpectCleanEnd(r);
    const std::string data = File(box, "adc001.dat");
    EXPECT_TRUE(IsCounterRecording(data));
    ExpectEverySampleAccountedFor(r, data);
    // More is missing than the module dropped: the FIFO's content.
    EXPECT_GT(LostCount(r), std::stol(r.report["adc_overruns"]));
    EXPECT_NE(r.out.find("ADC: Recording incomplete, samples lost: "), std::string::npos) << r.out;
}

// A read that completes with one sample (2 bytes) ends inside a frame: the sample waits for
// its partner, and the file stays whole frames with every sample in its place.
TEST(AdcRecordStop, ReadEndingInsideAFrameKeepsTheChannelsInPlace) {
    Sandbox box;
    Result r = box.run(Recorder(CounterConfig("[module.stream]\nread_short = 3\nread_short_bytes = 2\n"),
                                {{kHelpEnd, 0, "a"}, {"ADC: ADC started", 2600, "a"}, {"ADC: ADC stopped", 0, kEscape}}));
    ExpectCleanEnd(r);
    ExpectNoLossReported(r);
    const std::string data = File(box, "adc001.dat");
    EXPECT_TRUE(IsCounterRecording(data));
    ExpectEverySampleAccountedFor(r, data);
    EXPECT_GT(data.size(), 2 * kBlockBytes);
}

// Files may not grow beyond a size limit (adcrecord_fsize_limit), so a write fails: in the
// middle of a recording (the third block), or in the tail kept at a stop (1.5 s into the
// recording), and at a limit that is not a whole number of frames the write is taken back to
// its last whole frame. What fitted stays, in whole frames and every sample in its place; the
// failure is told, then what did not fit is counted (acquired less what the file holds), before
// "ADC stopped" where a key stopped the recording; and the next recording goes to the next
// file.
TEST(AdcRecordFailures, SizeLimitEndsTheRecordingWithWholeFrames) {
    struct Case {
        const char* name;
        const char* limit;
        std::vector<Key> keys;
        size_t size;                     // of adc001.dat
        std::vector<std::string> calls;  // ModuleCalls
        const char* after;               // what follows the loss line
        bool again;                      // a second recording follows, in adc002.dat
    };
    const std::string stopped = "ADC: ADC stopped\nDone.\n";
    const Case cases[] = {
        {"block, then recording again",
         "500000",
         {{kHelpEnd, 0, "a"},
          {"ADC: File write error, stopping ADC", 300, "a"},
          {"ADC: ADC started", 700, "a", 0, true},
          {"ADC: ADC stopped", 0, kEscape, 0, true}},
         500000,
         {kStopAdc, kRecording, kRecording, kRelease},
         "ADC: ADC started\n",
         true},
        {"block, inside a frame",
         "500002",
         {{kHelpEnd, 0, "a"}, {"ADC: File write error, stopping ADC", 300, kEscape}},
         500000,
         {kStopAdc, kRecording, kRelease},
         "Done.\n",
         false},
        {"tail at the stop",
         "250000",
         {{kHelpEnd, 0, "a"}, {"ADC: ADC started", 1500, "a"}, {"ADC: ADC stopped", 0, kEscape}},
         250000,
         {kStopAdc, kRecording, kRelease},
         stopped.c_str(),
         false},
        {"tail at the stop, inside a frame",
         "250003",
         {{kHelpEnd, 0, "a"}, {"ADC: ADC started", 1500, "a"}, {"ADC: ADC stopped", 0, kEscape}},
         250000,
         {kStopAdc, kRecording, kRelease},
         stopped.c_str(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Result r = box.run(SizeLimitedRecorder(c.limit, c.keys));
        ExpectCleanEnd(r);
        EXPECT_EQ(ModuleCalls(r), Calls(c.calls));
        const std::string data = File(box, "adc001.dat");
        EXPECT_EQ(data.size(), c.size);
        EXPECT_TRUE(IsCounterRecording(data));
        const std::vector<std::vector<std::string>> recordings = RecordingLines(r);
        ASSERT_EQ(recordings.size(), c.again ? 2u : 1u) << r.out;
        const long lost = RecordingLoss(recordings[0]);
        EXPECT_GT(lost, 0) << r.out;
        EXPECT_NE(r.out.find("ADC: File write error, stopping ADC\nADC: Recording incomplete, samples lost: " +
                             std::to_string(lost) + "\n" + c.after),
                  std::string::npos)
            << r.out;
        if (c.again) {
            // The report is the second recording's: it holds every sample acquired in it.
            const std::string second = File(box, "adc002.dat");
            EXPECT_GT(second.size(), 0u);
            EXPECT_TRUE(IsCounterRecording(second));
            ExpectNoLossReportedIn(recordings[1]);
            EXPECT_EQ(Samples(second), std::stoul(r.report["adc_samples"]));
        } else {
            EXPECT_EQ(lost, std::stol(r.report["adc_samples"]) - static_cast<long>(Samples(data))) << r.out;
        }
    }
}

// Failures during start-up end the program at once, the module released: an event that
// cannot be created or a converter that cannot be stopped before any thread starts; a thread
// that cannot be started (the ADC thread first: without the keyboard thread nothing could
// ever end the program, so the ADC thread is told to end first). The events and threads are
// refused through the fault shim, which reaches only POSIX programs.
TEST(AdcRecordFailures, StartUpFailuresEndTheProgram) {
    const std::string beforeHelp = kStartUpText.substr(0, kStartUpText.find("[A]"));
    struct Case {
        const char* what;
        std::string config;
        std::vector<std::pair<std::string, std::string>> env;
        std::string out;
        std::string calls;
    };
    const Case cases[] = {
        {"converter not stopped", CounterConfig(Fault("op = \"STOP_ADC\"\nat = 1\n")), {},
         beforeHelp + "Cannot stop ADC.\n", Calls({"STOP_ADC()=0", kRelease})},
#ifndef M24_WINE_RUN
        {"event 1", CounterConfig(), {{"LD_PRELOAD", e2e::Preload()}, {"E2E_EVENT_FAIL_AT", "1"}},
         kStartUpText + "Cannot create events.\n", Calls({kStopAdc, kRelease})},
        {"event 2", CounterConfig(), {{"LD_PRELOAD", e2e::Preload()}, {"E2E_EVENT_FAIL_AT", "2"}},
         kStartUpText + "Cannot create events.\n", Calls({kStopAdc, kRelease})},
        {"event 3", CounterConfig(), {{"LD_PRELOAD", e2e::Preload()}, {"E2E_EVENT_FAIL_AT", "3"}},
         kStartUpText + "Cannot create events.\n", Calls({kStopAdc, kRelease})},
        {"event 4", CounterConfig(), {{"LD_PRELOAD", e2e::Preload()}, {"E2E_EVENT_FAIL_AT", "4"}},
         kStartUpText + "Cannot create events.\n", Calls({kStopAdc, kRelease})},
        {"ADC thread", CounterConfig(), {{"LD_PRELOAD", e2e::Preload()}, {"E2E_THREAD_FAIL_AT", "1"}},
         kStartUpText + "Cannot start the ADC thread.\n", Calls({kStopAdc, kRelease})},
        {"keyboard thread", CounterConfig(), {{"LD_PRELOAD", e2e::Preload()}, {"E2E_THREAD_FAIL_AT", "2"}},
         kStartUpText + "Cannot start the keyboard thread.\n", Calls({kStopAdc, kRelease})},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        e2e::Run run = Recorder(c.config, {});
        run.env = c.env;
        run.timeoutMs = 20000;
        Result r = box.run(run);
        ExpectCleanEnd(r, c.out);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(ModuleCalls(r), c.calls);
    }
}

// A run that records closes every event it made.
TEST(AdcRecordFailures, ARecordingRunClosesEveryEventItMade) {
    Sandbox box;
    e2e::Run run = Recorder(CounterConfig(), {{kHelpEnd, 0, "a"}, {"ADC: ADC started", 1300, kEscape}});
    run.env = {{"LD_PRELOAD", e2e::Preload()}, {"E2E_EVENT_LOG", box.path("events.txt")}};
    Result r = box.run(run);
    ExpectCleanEnd(r, "ADC: ADC stopped\nDone.\n");
    EXPECT_EQ(e2e::ReadFile(box.path("events.txt")), "created=6 open=0\n");
}

// The data file cannot be created (a directory holds its name, which the start-up clean-up
// leaves alone): the start fails before any read, and once the name is free again the
// next start records into that same number.
TEST(AdcRecordFailures, DataFileCannotBeCreated) {
    Sandbox box;
    const std::string blocked = box.workDir + "/adc001.dat";
    fs::create_directory(blocked);
    // The sleep write after the failed start is the cue to free the name.
    std::atomic<bool> finished{false};
    std::thread unblock([&] {
        while (!finished) {
            if (e2e::CountLines(e2e::SplitLines(e2e::ReadFile(box.path("trace.txt"))), "WriteModuleMemory(") > 0) {
                fs::remove(blocked);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Result r = box.run(Recorder(CounterConfig(), {
                                                     {kHelpEnd, 0, "a"},
                                                     {"ADC: Cannot create data file", 200, "s"},
                                                     {"ADC: Sleep mode engaged", 500, "a"},
                                                     {"ADC: ADC started", 1300, "a"},
                                                     {"ADC: ADC stopped", 0, kEscape},
                                                 }));
    finished = true;
    unblock.join();
    ExpectCleanEnd(r);
    EXPECT_NE(r.out.find("ADC: Cannot create data file\n"), std::string::npos);
    EXPECT_EQ(ModuleCalls(r), Calls({kStopAdc, kSetPars, kSleep, kRecording, kRelease}));
    const std::string data = File(box, "adc001.dat");
    EXPECT_TRUE(IsCounterRecording(data));
    EXPECT_GT(data.size(), kBlockBytes);
    EXPECT_FALSE(fs::exists(box.workDir + "/adc002.dat"));
}


// ---- Every stop leaves the module empty ---------------------------------------------------

// A recording ends on a failure, or on a stop whose statistics cannot be read, after the
// program fell behind (the whole program held 3.4 s): the module still holds samples of it
// then. They are read out and discarded at that stop, so the next recording's file begins
// with that recording's own first sample, and every count printed agrees with the module.
TEST(AdcRecordStop, TheNextRecordingStartsAtItsOwnFirstSample) {
    struct Case {
        const char* name;
        const char* sizeLimit;  // null: no limit on the file size
        std::string moduleExtra;
        std::vector<Key> first;  // the first recording, started at the key help
        std::string firstEnd;    // the line that ends it
        std::string firstNote;   // the line about its loss
    };
    const Case cases[] = {
        // Held once two blocks are written: both reads in flight fill up, and the FIFO; the
        // next block meets the limit.
        {"file-size limit",
         "500000",
         "",
         {{"ADC: data...\nADC: data...\n", 300, "", 3400}, {"ADC: File write error, stopping ADC", 300, "a"}},
         "File write error, stopping ADC",
         "Recording incomplete, samples lost: "},
        // The re-issue after the first block (read 3) is refused.
        {"read refused",
         nullptr,
         "[module.stream]\nread_submit_error_at = 3\n",
         {{"ADC: ADC started", 300, "", 3400}, {"ADC: ReadFile() failed, stopping ADC", 300, "a"}},
         "ReadFile() failed, stopping ADC",
         "Recording incomplete, samples lost: "},
        // So is read 3, and the read-out's read (read 4) fails as well: the module is not
        // known to be empty at the next start.
        {"read-out failed",
         nullptr,
         "[module.stream]\nread_submit_error_at = 3\nread_error_at = 4\n",
         {{"ADC: ADC started", 300, "", 3400}, {"ADC: ReadFile() failed, stopping ADC", 300, "a"}},
         "ReadFile() failed, stopping ADC",
         "Recording incomplete, samples lost: "},
        // Stopped by A as soon as the program runs again.
        {"statistics unreadable at the stop",
         nullptr,
         Fault("op = \"ReadModuleMemory\"\naddress = 0x10C0\nat = 2\n"),
         {{"ADC: ADC started", 300, "a", 3400}, {"ADC: ADC stopped", 300, "a"}},
         "ADC stopped",
         "Cannot read the overrun count, samples may be lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::vector<Key> keys = {{kHelpEnd, 0, "a"}};
        keys.insert(keys.end(), c.first.begin(), c.first.end());
        keys.push_back({"ADC: ADC started", 1300, "a", 0, true});
        keys.push_back({"ADC: ADC stopped", 0, kEscape, 0, true});
        e2e::Run run = Recorder(IndexConfig(c.moduleExtra), keys);
        if (c.sizeLimit != nullptr) run = SizeLimitedRecorder(c.sizeLimit, keys, IndexConfig(c.moduleExtra));
        Result r = box.run(run);
        ExpectCleanEnd(r);

        const std::vector<std::vector<std::string>> recordings = RecordingLines(r);
        ASSERT_EQ(recordings.size(), 2u) << r.out;
        const std::vector<std::string>& first = recordings[0];
        EXPECT_NE(std::find(first.begin(), first.end(), c.firstEnd), first.end()) << r.out;
        EXPECT_EQ(std::count_if(first.begin(), first.end(),
                                [&](const std::string& line) { return line.rfind(c.firstNote, 0) == 0; }),
                  1)
            << r.out;
        for (const std::string& line : AdcLines(r)) EXPECT_EQ(line.find("disagree"), std::string::npos) << line;

        // The first file: from its own start, in whole frames; the samples it lacks are told,
        // as a count no larger than the run could acquire (at most its minute's time-out at
        // 100000 samples per second), its holes included.
        unsigned long holes = 0, jumped = 0;
        const std::string data1 = File(box, "adc001.dat");
        EXPECT_TRUE(IsIndexRecordingFromItsStart(data1, &holes, &jumped));
        const long long lost1 = RecordingLoss(first);
        if (lost1 >= 0) {
            EXPECT_GT(lost1, 0);
            EXPECT_LT(lost1, 60LL * 100000) << r.out;
            EXPECT_LE(static_cast<long long>(jumped), lost1);
        }

        // The second recording ran without a hold: its file holds every sample it acquired,
        // from its first one, without a hole, and nothing is said of a loss.
        const std::string data2 = File(box, "adc002.dat");
        EXPECT_TRUE(IsIndexRecordingFromItsStart(data2, &holes, &jumped));
        EXPECT_EQ(holes, 0u);
        ExpectNoLossReportedIn(recordings[1]);
        ASSERT_EQ(r.report.count("adc_samples"), 1u);
        EXPECT_EQ(Samples(data2), std::stoul(r.report["adc_samples"]));
        EXPECT_FALSE(fs::exists(box.workDir + "/adc003.dat"));
    }
}

}  // namespace
