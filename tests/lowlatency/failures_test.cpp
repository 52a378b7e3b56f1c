// Every way repeater and edge_detect can fail, through the simulated module's fault
// injection: the message (standard error, exact), the exit status, whether the statistics
// and "Done." appear, and that whatever was queued was cancelled and waited for, every
// event closed and the interface released once, last.
#include <gtest/gtest.h>

#include <regex>

#include "lowlatency_runs.h"

using namespace lowlat;

namespace {

// The values are bits, so Both (3) is Repeater (1) plus EdgeDetect (2). AllRuns tests them with
// `&`, and another program would need the next free bit.
enum Programs { Repeater = 1, EdgeDetect = 2, Both = 3 };

// Rows in kCases fill these fields by position, so a new field has to go at the end with a
// default, as failEventAt does, or every row must change.
struct FailureCase {
    const char* name;
    Programs programs;
    std::string topLevel;      // top-level configuration (before the module)
    // Any text other than "none" is appended under the [[module]] header. The test adds a sine
    // input unless this text brings its own [[module.input]].
    std::string moduleTables;  // tables inside the module ([module.stream], [[module.fault]]); "none": no module
    // When false, no key press is scheduled, so a program that fails to stop by itself shows up as
    // a timeout.
    bool endsByKey;            // else the program must end by itself
    std::string err;           // standard error, exactly
    int exitCode;
    bool statistics;           // the statistics block is printed
    // Separate from exitCode and statistics: NoDataHandle and EventCreation exit 0 with nothing
    // queued, while StatisticsUnreadable streams but prints no statistics.
    bool streamed;             // requests were queued: the shutdown cancels and drains them
    // Passed on as text in the environment; null leaves the variable unset, so no event creation
    // is refused.
    const char* failEventAt = nullptr;  // CreateEventA call that fails
};

// `more` holds extra settings of the fault, each ending in a newline. The result is configuration
// text that can follow other tables, as in the OutputWrite row.
std::string Fault(const std::string& op, const std::string& more = "") { return e2e::ModuleFault(op, more); }

// Where a call is made both at start-up and at shutdown, `at = 1` hits the first and `from = 2`
// lets it pass and hits the later ones. InitialAdcStop and FinalAdcStop differ in just this way
// for STOP_ADC, and give different messages and exit statuses.
const FailureCase kCases[] = {
    // Connection and configuration: exit 1, 2, 3 before anything streams.
    {"VersionNewer", Both, "library_version = \"3.4\"\n", "", false,
     "qusbapi.dll version mismatch (found 3.4, need 3.3)\n", 1, false, false},
    {"VersionOlder", Both, "library_version = \"3.2\"\n", "", false,
     "qusbapi.dll version mismatch (found 3.2, need 3.3)\n", 1, false, false},
    {"NoInterface", Both, "[[fault]]\nop = \"CreateQInstance\"\n", "", false, "Cannot create module interface.\n", 2,
     false, false},
    {"NoModule", Both, "", "none", false, "Connection failed: M24-610 not found.\n", 3, false, false},
    {"NoName", Both, "", Fault("GetModuleName"), false, "GetModuleName() failed.\n", 3, false, false},
    {"NoDescription", Both, "", Fault("GET_MODULE_DESCRIPTION"), false, "GET_MODULE_DESCRIPTION() failed.\n", 3, false,
     false},
    {"InitialAdcStop", Both, "", Fault("STOP_ADC", "at = 1\n"), false, "Cannot stop ADC during initialization.\n", 3,
     false, false},
    {"InitialDacStop", Repeater, "", Fault("STOP_DAC", "at = 1\n"), false, "Cannot stop DAC during initialization.\n",
     3, false, false},
    {"AdcParameters", Both, "", Fault("SET_ADC_PARS"), false, "Cannot set ADC parameters.\n", 3, false, false},
    {"DacParameters", Repeater, "", Fault("WriteModuleMemory", "address = 0x0160\n"), false,
     "Cannot set DAC parameters.\n", 3, false, false},

    // Streaming: every path still prints "Done." and exits 0.
    {"NoDataHandle", Both, "", Fault("GetModuleHandle"), false, "GetModuleHandle() failed.\n", 0, false, false},
    {"EventCreation", Both, "", "", false, "Cannot initialize events\n", 0, false, false, "5"},
    {"FirstReadRefused", Both, "", "[module.stream]\nread_submit_error_from = 1\n", false, "ReadFile failed (31)\n", 0,
     true, true},
    {"LaterReadRefused", Both, "", "[module.stream]\nread_submit_error_from = 40\nsubmit_error = 1167\n", false,
     "ReadFile failed (1167)\n", 0, true, true},
    {"FirstWriteRefused", Repeater, "", "[module.stream]\nwrite_submit_error_from = 1\n", false,
     "WriteFile failed (31)\n", 0, true, true},
    {"LaterWriteRefused", Repeater, "", "[module.stream]\nwrite_submit_error_from = 5\nsubmit_error = 1167\n", false,
     "WriteFile failed (1167)\n", 0, true, true},
    {"DacStart", Repeater, "", Fault("START_DAC"), false, "Cannot start DAC\n", 0, true, true},
    {"AdcStart", Both, "", Fault("START_ADC"), false, "Cannot start ADC\n", 0, true, true},
    {"AdcStalls", Both, "", "[module.stream]\nread_stall_from = 10\n", false, "Error waiting for data\n", 0, true, true},
    {"ReadCompletesWithError", Both, "", "[module.stream]\nread_error_from = 10\nread_error = 23\n", false,
     "Async read failed (23)\n", 0, true, true},
    {"DacWriteStalls", Repeater, "", "[module.stream]\nwrite_stall_from = 5\n", false, "DAC write timeout.\n", 0, true,
     true},
    {"StatisticsUnreadable", Both, "", Fault("ReadModuleMemory", "address = 0x10C0\n"), true,
     "Cannot query device diagnostics.\n", 0, false, true},
    {"FinalDacStop", Repeater, "", Fault("STOP_DAC", "from = 2\n"), true, "Cannot stop DAC\n", 0, true, true},
    {"FinalAdcStop", Both, "", Fault("STOP_ADC", "from = 2\n"), true, "Cannot stop ADC\n", 0, true, true},
    {"OutputsNotCleared", EdgeDetect, "", Fault("TTL_OUT", "at = 1\n"), false, "Cannot enable TTL output\n", 0, true,
     true},
    {"OutputsNotEnabled", EdgeDetect, "", Fault("ENABLE_TTL_OUT", "value = 1\n"), false, "Cannot enable TTL output\n",
     0, true, true},
    // A square input makes the first block change line 0: that write (TTL_OUT call 2) fails.
    {"OutputWrite", EdgeDetect, "",
     "[[module.input]]\nchannel = 0\nkind = \"square\"\nhigh = 1000\nlow = -1000\nperiod_samples = 1000\n" +
         Fault("TTL_OUT", "at = 2\n"),
     false, "Cannot write TTL!\n", 0, true, true},
    // A quiet input: the second TTL_OUT call is the one at the end.
    {"OutputsNotClearedAtEnd", EdgeDetect, "",
     "[[module.input]]\nchannel = 0\nkind = \"dc\"\ncode = 0\n" + Fault("TTL_OUT", "from = 2\n"), true,
     "Cannot disable TTL output\n", 0, true, true},
    {"OutputsNotDisabled", EdgeDetect, "", Fault("ENABLE_TTL_OUT", "value = 0\n"), true, "Cannot disable TTL output\n",
     0, true, true},
};

// Points into kCases, which has static storage, so the parameter stays valid for as long as the
// tests run.
struct FailureRun {
    const FailureCase* c;
    const char* program;
};

// GoogleTest finds this by argument-dependent lookup and prints the readable name in place of the
// raw bytes of the two pointers.
void PrintTo(const FailureRun& r, std::ostream* os) { *os << r.program << "/" << r.c->name; }

// Expands each row into one run per program whose bit is set: VersionNewer (3) gives two runs,
// DacStart (1) only the repeater's.
std::vector<FailureRun> AllRuns() {
    std::vector<FailureRun> runs;
    for (const FailureCase& c : kCases) {
        if (c.programs & Repeater) runs.push_back({&c, "repeater"});
        if (c.programs & EdgeDetect) runs.push_back({&c, "edge_detect"});
    }
    return runs;
}

class Failures : public ::testing::TestWithParam<FailureRun> {};

}  // namespace

// Checks common to every run come first. A nonzero exit status then has its own checks and returns
// early; the rest splits on whether requests were queued, and a few rows end with checks of their
// own, chosen by name.
TEST_P(Failures, MessageStatusAndCleanEnd) {
    const FailureCase& c = *GetParam().c;
    const std::string program = GetParam().program;
    const bool repeater = program == "repeater";
    e2e::Sandbox box;

    // In TOML a plain key after a table header belongs to that table, so trace_io and the row's
    // top-level keys must precede [[module]]. For the same reason a row using "none" must not put
    // a table in topLevel, or `module = []` would land inside it.
    std::string config = "trace_io = true\n" + c.topLevel;
    if (c.moduleTables == "none") {
        config += "module = []\n";
    } else {
        config += "[[module]]\n";
        // A row's own input replaces the sine instead of joining it. OutputsNotClearedAtEnd relies
        // on this: the sine crosses the thresholds, so the second TTL_OUT call would come during
        // streaming and not at the end.
        if (c.moduleTables.find("[[module.input]]") == std::string::npos)
            config += "[[module.input]]\nchannel = 0\nkind = \"sine\"\namplitude = 1000.0\nfrequency = 1000.0\n";
        config += c.moduleTables;
    }
    std::vector<e2e::Key> keys;
    if (c.endsByKey) keys.push_back(KeyAfterPrompt(300));
    std::vector<std::pair<std::string, std::string>> env;
    if (c.failEventAt) env.push_back({"E2E_EVENT_FAIL_AT", c.failEventAt});
    ProgramRun r = RunProgram(box, program, config, keys, env);
    const e2e::Result& res = r.result;
    const auto& t = res.trace;

    // Fatal, because the output and trace of a run that was cut off would only add misleading
    // failures below.
    ASSERT_FALSE(res.timedOut) << res.out << res.err;
    EXPECT_EQ(res.exitCode, c.exitCode);
    // Comparing the whole text also catches a second message, for example one printed during the
    // shutdown that follows the first failure.
    EXPECT_EQ(res.err, c.err);
    const std::string banner =
        repeater ? "** M24-610-MD: low latency repeater **\n\n" : "** M24-610-MD: edge detector **\n\n";
    // rfind with position 0 matches only at the start, so this is a prefix test. The banner is
    // expected even when the version check fails.
    EXPECT_EQ(res.out.rfind(banner, 0), 0u) << res.out;
    EXPECT_EQ(res.out.find("Statistics:") != std::string::npos, c.statistics) << res.out;
    if (!c.statistics) {
        // No counter line either: with the block unreadable there is nothing to print.
        EXPECT_EQ(res.out.find("ADC: "), std::string::npos) << res.out;
        EXPECT_EQ(res.out.find("DAC: "), std::string::npos) << res.out;
    }

    if (c.exitCode != 0) {
        // Ended before streaming, with nothing printed after the failure.
        EXPECT_EQ(res.out.find("Press any key"), std::string::npos) << res.out;
        EXPECT_EQ(res.out.find("Done."), std::string::npos);
        EXPECT_EQ(e2e::CountLines(t, "GetModuleHandle("), 0u);
        EXPECT_EQ(e2e::CountLines(t, "START_"), 0u);
#ifndef M24_WINE_RUN  // the event-counting shim reaches only POSIX programs
        EXPECT_EQ(r.events.created, 0);
#endif
        if (c.exitCode == 1) {
            // Exit status 1 is the version mismatch, which must be found before an interface is
            // requested.
            EXPECT_EQ(e2e::CountLines(t, "CreateQInstance("), 0u);
        }
        // The flag is true only for exit status 3, where an interface was obtained and has to be
        // released; statuses 1 and 2 end without one.
        EXPECT_TRUE(e2e::ReleasedOnceLast(t, c.exitCode != 1 && c.exitCode != 2)) << TraceText(t);
        if (std::string(c.name) == "NoModule") {
            // With no module configured, the search has to make all 127 attempts before it reports
            // failure.
            EXPECT_EQ(e2e::CountLines(t, "OpenModule("), 127u);
        }
        return;
    }

    EXPECT_TRUE(e2e::EndsWith(res.out, "Done.\n")) << res.out;
    if (c.statistics) {
        // The sample counts depend on timing, so the pattern leaves them open and fixes only the
        // layout; edge_detect must show no DAC line.
        const std::string dacLine = repeater ? "DAC: \\d+ samples, \\d+ underruns\n" : "";
        EXPECT_TRUE(std::regex_search(res.out, std::regex("Press any key to exit\\.\\.\\.\n-----------\nStatistics:\n"
                                                          "ADC: \\d+ samples, \\d+ overruns\n" +
                                                          dacLine + "Done\\.\n$")))
            << res.out;
    }
    if (c.streamed) {
        ExpectCleanShutdown(r, repeater ? 34 : 32);
        // The shutdown order: statistics, converters, outputs, cancel.
        size_t at = FindLine(t, "ReadModuleMemory(count=20, address=0x10C0)");
        // The search for the shutdown steps starts at this read, since the converter stops made
        // during initialization would otherwise match first.
        ASSERT_NE(at, std::string::npos);
        // The steps are matched without their results, so rows in which a stop or a clear fails
        // still pass. The repeater's order becomes STOP_DAC, STOP_ADC, CancelIo; edge_detect's is
        // STOP_ADC, TTL_OUT, CancelIo.
        std::vector<std::string> steps = {"STOP_ADC(", "CancelIo("};
        if (repeater) steps.insert(steps.begin(), "STOP_DAC(");
        else steps.insert(steps.begin() + 1, "TTL_OUT(value=0x0000)");
        for (const std::string& step : steps) {
            size_t next = FindLine(t, step, at);
            ASSERT_NE(next, std::string::npos) << step << "\n" << TraceText(t);
            at = next;
        }
    } else {
        // Nothing was queued: no statistics, no second converter stop, no cancel.
        EXPECT_EQ(e2e::CountLines(t, "ReadFile("), 0u);
        EXPECT_EQ(e2e::CountLines(t, "CancelIo("), 0u);
        // A missing entry becomes an empty string, which fails the comparison instead of throwing
        // from at().
        EXPECT_EQ(res.report.count("pending_requests") ? res.report.at("pending_requests") : "", "0");
        // The single stop is the one made during initialization.
        EXPECT_EQ(e2e::CountLines(t, "STOP_ADC("), 1u);
        EXPECT_EQ(e2e::CountLines(t, "STOP_DAC("), repeater ? 1u : 0u);
        EXPECT_EQ(e2e::CountLines(t, "ReadModuleMemory("), 0u);
#ifndef M24_WINE_RUN
        EXPECT_EQ(r.events.open, 0);
#endif
        EXPECT_TRUE(e2e::ReleasedOnceLast(t)) << TraceText(t);
    }

    const std::string name = c.name;
    if (name == "EventCreation") {
        // The fifth call is refused, so four events exist by then, and the program must not go on
        // to create more.
        EXPECT_EQ(r.events.created, 4);
    }
    if (name == "DacStart") {
        // The ADC is started all the same, then everything shuts down at once.
        size_t dac = FindLine(t, "START_DAC() = 0");
        ASSERT_NE(dac, std::string::npos);
        EXPECT_NE(FindLine(t, "START_ADC() = 1", dac), std::string::npos);
        // Just the reads queued at the start: a higher count would mean that a completed read was
        // issued again.
        EXPECT_EQ(e2e::CountLines(t, "ReadFile("), 32u);
    }
    if (name == "AdcStart" && !repeater) {
        size_t adc = FindLine(t, "START_ADC() = 0");
        ASSERT_NE(adc, std::string::npos);
        size_t clear = FindLine(t, "TTL_OUT(value=0x0000) = 1", adc);
        EXPECT_NE(FindLine(t, "ENABLE_TTL_OUT(enable=1) = 1", clear), std::string::npos) << TraceText(t);
    }
    // "START_" matches both converters: neither may be started when the initial queue could not be
    // filled.
    if (name == "FirstReadRefused" || name == "FirstWriteRefused") {
        EXPECT_EQ(e2e::CountLines(t, "START_"), 0u);
    }
    if (name == "AdcStalls") {
        // The wait gave up only after 2000 ms of samples had arrived behind the stalled read.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(res.out, m, std::regex("ADC: (\\d+) samples")));
        // At 100 kHz, 2000 ms is 2 x 100000 = 200000 samples.
        EXPECT_GE(std::stoul(m[1].str()), 200000ul);
    }
    // Outputs that could not be set low must not be enabled.
    if (name == "OutputsNotCleared") {
        EXPECT_EQ(e2e::CountLines(t, "ENABLE_TTL_OUT(enable=1)"), 0u);
    }
    // A failed clear also ends the output shutdown: the disable call is not attempted after it.
    if (name == "OutputsNotClearedAtEnd") {
        EXPECT_EQ(e2e::CountLines(t, "ENABLE_TTL_OUT(enable=0)"), 0u);
    }
    // A DAC that does not stop must not keep the ADC from being stopped.
    if (name == "FinalDacStop") {
        EXPECT_NE(FindLine(t, "STOP_ADC() = 1", LastLine(t, "STOP_DAC() = 0")), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Failures, ::testing::ValuesIn(AllRuns()),
                         [](const ::testing::TestParamInfo<FailureRun>& p) {
                             // The prefix keeps names unique when a row runs for both programs, as
                             // in Repeater_AdcStalls and EdgeDetect_AdcStalls. The std::string
                             // makes this a comparison of text, not of pointers.
                             return std::string(p.param.program == std::string("repeater") ? "Repeater_"
                                                                                           : "EdgeDetect_") +
                                    p.param.c->name;
                         });
