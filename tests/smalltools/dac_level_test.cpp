// dac_level end to end against the simulated module: argument refusals before any module
// call, codes and volts reaching the DAC outputs, and every failure of the connection and
// of the DAC calls with the exact transcript the user sees.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

// A run of dac_level with these arguments and simulator configuration.
e2e::Run DacLevelRun(std::vector<std::string> args, std::string config = "") {
    // Arguments and configuration arrive by value and are moved in, so a table row passed from a
    // const case is copied once and stays usable for the trace label and the later checks.
    e2e::Run run;
    run.program = "dac_level";
    run.args = std::move(args);
    run.config = std::move(config);
    return run;
}

// Printed ahead of every outcome tested here, including a wrong library version. The tests compare
// the whole output, so each expected transcript has to start with it.
const std::string kBanner = "M24-610-MD DAC Test\n-------------------\n";
const std::string kSyntax =
    "Syntax: \n"
    "    dac_level -n <channel0_val> <channel1_val>\n"
    "        (channelX_val = -32768 .. 32767)\n"
    "    dac_level -v <channel0_voltage> <channel1_voltage>\n"
    "        (channelX_voltage = -5.0 .. 5.0)\n";
// Printed once the module has been opened, named and described, and before the DAC is stopped. A
// later DAC failure therefore shows this line and then its error, while a connection failure shows
// the error alone.
const std::string kConnected = "Connected to M610 (serial number 610A0001).\n";

// The module header comes first so that the fault text after it belongs to that module's entry.
// Without the header the fault would have no module to apply to.
std::string Fault(const std::string& op) { return "[[module]]\n" + e2e::LibraryFault(op); }


// ---- Arguments refused before the module is touched ---------------------------------

struct Refusal {
    // May be empty: the first row runs the program with no arguments at all.
    std::vector<std::string> args;
    std::string message;  // what follows the banner
};

// The rows pin the order of the checks: argument count, option, channel 0, channel 1. A row with
// several mistakes must report the earliest one, so "-x bad bad" names the option and "-n 40000
// bad" names channel 0. Moving a check in the program changes which message these rows see.
TEST(DacLevel, RefusesBadArgumentsBeforeTouchingTheModule) {
    // The code limits are tried one step outside on each side, 32768 and -32769. The volt limits
    // are tried at 5.001, which lands beyond 32767 after scaling. Text left over after a number,
    // as in "12abc", "5 " or "2,5", refuses the whole argument instead of using the part that
    // converted.
    const Refusal cases[] = {
        {{}, kSyntax},
        {{"-n", "1"}, kSyntax},
        {{"-x", "1"}, kSyntax},  // two arguments: the syntax, whatever they are
        {{"-x", "1", "2"}, "Invalid option -x\n"},
        {{"-x", "bad", "bad"}, "Invalid option -x\n"},  // option before any value
        {{"n", "1", "2"}, "Invalid option n\n"},
        {{"-nv", "1", "2"}, "Invalid option -nv\n"},
        {{"", "1", "2"}, "Invalid option \n"},
        {{"-n", "32768", "0"}, "Invalid sample value for channel 0\n"},
        {{"-n", "-32769", "0"}, "Invalid sample value for channel 0\n"},
        {{"-n", "0", "-32769"}, "Invalid sample value for channel 1\n"},
        {{"-n", "0", "32768"}, "Invalid sample value for channel 1\n"},
        {{"-n", "99999999999999999999", "0"}, "Invalid sample value for channel 0\n"},
        {{"-n", "12abc", "0"}, "Invalid sample value for channel 0\n"},
        {{"-n", "0x10", "0"}, "Invalid sample value for channel 0\n"},
        {{"-n", "1.5", "0"}, "Invalid sample value for channel 0\n"},
        {{"-n", "5 ", "0"}, "Invalid sample value for channel 0\n"},
        {{"-n", "0", "7x"}, "Invalid sample value for channel 1\n"},
        // Channel 0 is checked completely before channel 1 is looked at.
        {{"-n", "bad", "also bad"}, "Invalid sample value for channel 0\n"},
        {{"-n", "40000", "bad"}, "Invalid sample value for channel 0\n"},
        {{"-v", "2,5", "0"}, "Invalid sample value for channel 0\n"},
        {{"-v", "5.001", "0"}, "Invalid sample value for channel 0\n"},  // 32773.6
        {{"-v", "-5.001", "0"}, "Invalid sample value for channel 0\n"},
        {{"-v", "0", "5.001"}, "Invalid sample value for channel 1\n"},
        {{"-V", "1", "1V"}, "Invalid sample value for channel 1\n"},
        {{"-v", "1e400", "0"}, "Invalid sample value for channel 0\n"},  // infinite
        {{"-v", "inf", "0"}, "Invalid sample value for channel 0\n"},
        {{"-v", "0", "nan"}, "Invalid sample value for channel 1\n"},
        {{"-v", "0", "-nan"}, "Invalid sample value for channel 1\n"},
    };
    for (const Refusal& c : cases) {
        // Brackets around each argument keep an empty one or a trailing blank visible in a failure
        // message, as in "[-n][5 ][0]".
        SCOPED_TRACE("[" + e2e::Join(c.args, "][") + "]");
        e2e::Sandbox box;
        e2e::Result r = box.run(DacLevelRun(c.args));
        EXPECT_EQ(r.out, kBanner + c.message);
        // A refusal also ends with status 0, so a caller can tell it from success only by the
        // printed text.
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        // Only the version was asked for: no interface, so no module call at all.
        EXPECT_EQ(r.trace, std::vector<std::string>{"GetDllVersion() = 0x00030003"});
    }
}

// ---- Both outputs set -----------------------------------------------------------------

struct Setting {
    std::vector<std::string> args;
    // The codes expected at the outputs, after any conversion from volts; the report holds them as
    // text, hence the conversion to strings below.
    int code0, code1;
};

// Volts are scaled by 32767 / 5 = 6553.4 codes per volt and the fraction is dropped. So 1.0 gives
// 6553.4 and becomes 6553, and -0.5 gives -3276.7 and becomes -3276. Rounding would give -3277 and
// fail.
TEST(DacLevel, SetsBothOutputsFromCodesOrVolts) {
    // Code -32768 can be reached with -n only, because -5.0 V scales to -32767. 5.0001 V is still
    // accepted since its fraction falls away and leaves 32767, whereas 5.001 V is refused above.
    // Either letter case of the option works, and arguments after the second value are ignored.
    const Setting cases[] = {
        {{"-n", "100", "-200"}, 100, -200},
        {{"-N", "32767", "-32768"}, 32767, -32768},
        {{"-n", "-32768", "0"}, -32768, 0},
        {{"-n", "+7", "-0"}, 7, 0},
        {{"-n", "", "5"}, 0, 5},  // an empty argument converts to 0
        {{"-n", "1", "2", "ignored", "too"}, 1, 2},
        {{"-v", "5.0", "-5.0"}, 32767, -32767},
        {{"-V", "5", "-5"}, 32767, -32767},
        {{"-v", "1.0", "-0.5"}, 6553, -3276},
        {{"-v", "0.5", "-1"}, 3276, -6553},      // truncated toward zero, not rounded
        {{"-v", "5.0001", "-5.0001"}, 32767, -32767},  // 32767.66 truncated
        {{"-v", "0.0001", "-0.0001"}, 0, 0},     // 0.655 either way: toward zero
        {{"-v", "", "1e-3"}, 0, 6},
        {{"-v", "2.5", "-2.5"}, 16383, -16383},  // 16383.5
    };
    for (const Setting& c : cases) {
        SCOPED_TRACE("[" + e2e::Join(c.args, "][") + "]");
        // A new sandbox for each row, so the codes found at the outputs come from this run and not
        // from the row before.
        e2e::Sandbox box;
        e2e::Result r = box.run(DacLevelRun(c.args));
        EXPECT_EQ(r.out, kBanner + kConnected);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.report["dac_output0"], std::to_string(c.code0));
        EXPECT_EQ(r.report["dac_output1"], std::to_string(c.code1));
        // The levels are held with the DAC stopped; a running DAC here would mean that streaming
        // had been started.
        EXPECT_EQ(r.report["dac_running"], "0");
    }
}

// The trace is compared as a whole, so an added, missing or reordered module call fails. The stop
// has to come before the codes are set, and both codes must travel in the same DAC_SAMPLES call.
// Two different values of opposite sign reveal swapped channels.
TEST(DacLevel, StopsTheDacThenSetsBothCodesInOneCall) {
    e2e::Sandbox box;
    e2e::Result r = box.run(DacLevelRun({"-n", "-1234", "4321"}));
    const std::vector<std::string> expected = {
        "GetDllVersion() = 0x00030003",
        "CreateQInstance(\"m610\") = ok",
        "OpenModule(slot=0) = 1",
        "GetModuleName(name=\"M610\") = 1",
        "GET_MODULE_DESCRIPTION() = 1",
        "STOP_DAC() = 1",
        "DAC_SAMPLES(code0=-1234, code1=4321) = 1",
        "ReleaseInstance() = 1",
    };
    EXPECT_EQ(r.trace, expected);
    // Nothing of the streaming set-up was written.
    EXPECT_EQ(e2e::CountLines(r.trace, "WriteModuleMemory"), 0u);
}

// The search starts at slot 0 and has to reach the highest slot, 126, which makes 127 open calls.
// A loop that ended one slot early would report that no module was found.
TEST(DacLevel, FindsTheModuleInTheLastSlot) {
    e2e::Sandbox box;
    e2e::Result r = box.run(DacLevelRun({"-v", "-1", "1"}, "[[module]]\nslot = 126\nserial = \"X126\"\n"));
    // The serial number is the configured one, which shows that the line is filled from the module
    // found and is not fixed text.
    EXPECT_EQ(r.out, kBanner + "Connected to M610 (serial number X126).\n");
    EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule("), 127u);
    EXPECT_EQ(r.report["slot"], "126");
    // -1 V scales to -6553.4 and is cut toward zero, which gives -6553 and mirrors the positive
    // channel.
    EXPECT_EQ(r.report["dac_output0"], "-6553");
    EXPECT_EQ(r.report["dac_output1"], "6553");
}

// ---- The model check: the module's name must be exactly "M610" ----------------------

TEST(DacLevel, AcceptsOnlyTheExactModelName) {
    struct Case {
        // Placed between quotes in the configuration without escaping, so a name containing a
        // quote or a backslash would break the configuration text.
        std::string name;
        bool accepted;
    };
    // "M610X", "M6100" and "M610 " catch a comparison that looks at the first four characters
    // only. "M61" catches one limited to the length of the name read, and "m610" one that ignores
    // case.
    const Case cases[] = {
        {"M610", true}, {"M610X", false}, {"M6100", false}, {"M610 ", false},
        {"M61", false}, {"m610", false},  {"M840", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        e2e::Sandbox box;
        e2e::Result r = box.run(DacLevelRun({"-n", "5", "-6"}, "[[module]]\nname = \"" + c.name + "\"\n"));
        // The calls common to both outcomes. The name has to be read before it can be judged, so a
        // refused module is opened and asked for its name but for nothing more.
        std::vector<std::string> expected = {
            "GetDllVersion() = 0x00030003",
            "CreateQInstance(\"m610\") = ok",
            "OpenModule(slot=0) = 1",
            "GetModuleName(name=\"" + c.name + "\") = 1",
        };
        if (c.accepted) {
            EXPECT_EQ(r.out, kBanner + kConnected);
            // Only an accepted module is asked for its description and has its DAC touched.
            expected.insert(expected.end(), {"GET_MODULE_DESCRIPTION() = 1", "STOP_DAC() = 1",
                                             "DAC_SAMPLES(code0=5, code1=-6) = 1"});
        } else {
            EXPECT_EQ(r.out, kBanner + "ERROR: Module is not M-610.\n");
        }
        // Appended for both outcomes: a refused module must have its interface released too, as
        // the last call.
        expected.push_back("ReleaseInstance() = 1");
        EXPECT_EQ(r.trace, expected);
        EXPECT_EQ(r.exitCode, 0);
        // A refused module keeps its power-on outputs.
        EXPECT_EQ(r.report["dac_output0"], c.accepted ? "5" : "0");
        EXPECT_EQ(r.report["dac_output1"], c.accepted ? "-6" : "0");
    }
}

// ---- Failures of the library, the connection and the DAC -----------------------------

struct Failure {
    const char* what;
    std::string config;
    std::vector<std::string> args;
    std::string message;       // what follows the banner
    bool released;             // the interface existed and was released once
    // Counts attempts, not successes: the row in which the codes are refused expects 1 because the
    // failing call is traced as well.
    size_t dacSamplesCalls;
    size_t openModuleCalls;    // slots tried (127: every one, once each)
    // 0 when no slot opened, since there is then no module whose name could be read.
    size_t nameCalls;
};

// The rows follow the program's sequence from the library version to the final DAC call, and each
// failure must prevent the steps after it. When the DAC does not stop, for example, no DAC_SAMPLES
// call may appear.
TEST(DacLevel, ReportsEveryFailureAndEndsWithStatusZero) {
    // Valid arguments, so these rows fail through their configuration alone. The row that passes
    // "-x" is the exception: it would earn the syntax text, but the version message has to win.
    const std::vector<std::string> ok = {"-n", "100", "-200"};
    const Failure cases[] = {
        {"library 3.4", "library_version = \"3.4\"\n", ok,
         "ERROR: Wrong version of qusbapi.dll (need 3.3, got 3.4).\n", false, 0, 0, 0},
        {"library 3.2", "library_version = \"3.2\"\n", ok,
         "ERROR: Wrong version of qusbapi.dll (need 3.3, got 3.2).\n", false, 0, 0, 0},
        {"library checked before the arguments", "library_version = \"4.0\"\n", {"-x"},
         "ERROR: Wrong version of qusbapi.dll (need 3.3, got 4.0).\n", false, 0, 0, 0},
        {"no interface", Fault("CreateQInstance"), ok, "ERROR: Cannot create instance of IQM610.\n", false, 0, 0, 0},
        {"no module", "module = []\n", ok, "ERROR: M-610 not found.\n", true, 0, 127, 0},
        {"name not readable", Fault("GetModuleName"), ok, "ERROR: Cannot read module name.\n", true, 0, 1, 1},
        {"description not readable", Fault("GET_MODULE_DESCRIPTION"), ok,
         "ERROR: Cannot read module descriptor.\n", true, 0, 1, 1},
        {"DAC does not stop", Fault("STOP_DAC"), ok, kConnected + "ERROR: Cannot stop DAC.\n", true, 0, 1, 1},
        {"codes refused", Fault("DAC_SAMPLES"), ok, kConnected + "ERROR: Cannot set DAC.\n", true, 1, 1, 1},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Sandbox box;
        e2e::Result r = box.run(DacLevelRun(c.args, c.config));
        EXPECT_EQ(r.out, kBanner + c.message);
        EXPECT_EQ(r.exitCode, 0);
        // The expectation differs by row because a failure before the interface exists leaves
        // nothing to release.
        EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace, c.released));
        EXPECT_EQ(e2e::CountLines(r.trace, "DAC_SAMPLES("), c.dacSamplesCalls);
        EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule("), c.openModuleCalls);
        // Together with the total of 127 this shows that the search ended at the last slot and did
        // not open it twice.
        EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule(slot=126)"), c.openModuleCalls == 127 ? 1u : 0u);
        EXPECT_EQ(e2e::CountLines(r.trace, "GetModuleName("), c.nameCalls);
        // The outputs keep their power-on codes.
        if (r.report.count("dac_output0")) {
            // Only runs whose report holds DAC entries get here. Without the guard, a run that
            // reached no module would be compared against values that were not reported.
            EXPECT_EQ(r.report["dac_output0"], "0");
            EXPECT_EQ(r.report["dac_output1"], "0");
            EXPECT_EQ(r.report["dac_running"], "0");
        }
    }
}

}  // namespace
