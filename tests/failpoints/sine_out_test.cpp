// sine_out: every call fails in turn, for the sine (ended by a key once the waveform runs,
// and by Escape) and for the two DC levels. Every end is status 0: AbortProgram's message, or
// "Done.".
#include <gtest/gtest.h>

#include "failpoints.h"

namespace {

// Builds one variant of the run. An empty key leaves the key list empty, so that variant has to
// end by itself within the time limit.
fp::Program SineOut(std::vector<std::string> args, std::string key) {
    fp::Program p;
    p.name = "sine_out";
    p.args = std::move(args);
    p.pty = true;
    if (!key.empty()) p.keys = {{"Press any key to stop.\n", 100, key}};
    return p;
}

const std::vector<std::string> kSine = {"-a0", "1", "-a1", "1", "-phi", "0", "-f", "1000"};
const fp::Program kKey = SineOut(kSine, "x");
const fp::Program kEscape = SineOut(kSine, "\x1b");
const fp::Program kLevels = SineOut({"-a0", "1", "-a1", "-1", "-single"}, "");

// Here end is the text of the variant's undisturbed run, which a failed ReleaseInstance must not
// change. The variants share all rows; one for a call that a variant's clean run does not make
// goes unused. The order of the STOP_DAC rows matters: the first takes a failure before START_DAC,
// or with none made, and the second takes the rest. In that second case the Escape variant must
// keep its own message, while the others must report the failed stop.
std::vector<fp::Row> Table(const std::string& end) {
    return {
        {"clean", "", 1, INT_MAX, end, 0},
        {"CreateQInstance", "", 1, INT_MAX, "Connection failed: Cannot create module interface.\n", 0},
        {"OpenModule", "", 1, INT_MAX, "Connection failed: M-610 not found.\n", 0},
        {"GetModuleHandle", "", 1, INT_MAX, "GetModuleHandle() failed.\n", 0},
        {"GetModuleName", "", 1, INT_MAX, "GetModuleName() failed.\n", 0},
        {"GET_MODULE_DESCRIPTION", "", 1, INT_MAX, "GET_MODULE_DESCRIPTION() failed.\n", 0},
        {"STOP_DAC", "!START_DAC", 1, INT_MAX, "Cannot stop DAC.\n", 0},
        {"STOP_DAC", "", 1, INT_MAX, end == "User pressed ESC\n" ? end : "Cannot stop DAC.\n", 0},
        {"DAC_SAMPLES", "", 1, INT_MAX, "DAC write error.\n", 0},
        {"WriteModuleMemory@0x0160", "", 1, INT_MAX, "Cannot set DAC parameters.\n", 0},
        {"ReadModuleMemory@0x0160", "", 1, INT_MAX, "Cannot get DAC parameters to check.\n", 0},
        {"START_DAC", "", 1, INT_MAX, "Cannot start DAC.\n", 0},
        {"ReadModuleMemory@0x10C8", "", 1, INT_MAX, "Cannot read underrun counter!\nDone.\n", 0},
        {"ReleaseInstance", "", 1, INT_MAX, end, 0},
        {"write_submit_error", "", 1, INT_MAX, "WriteFile() failed.\n", 0},
        {"write_error", "", 1, INT_MAX, "GetOverlappedResult() failed (error 31).\n", 0},
        {"CreateEventA", "", 1, INT_MAX, "WaitForSingleObject failed (error 6).\n", 0},
    };
}

const std::vector<fp::Row> kKeyTable = Table("Press any key to stop.\nDone.\n");
const std::vector<fp::Row> kEscapeTable = Table("User pressed ESC\n");
// This variant is given no key, so its expected text has a DAC value line where the key variant
// has the prompt.
const std::vector<fp::Row> kLevelsTable = Table("DAC value = -6554\nDone.\n");

}  // namespace

FAILPOINT_TESTS(SineOutKey, kKey, kKeyTable);
FAILPOINT_TESTS(SineOutEscape, kEscape, kEscapeTable);
FAILPOINT_TESTS(SineOutLevels, kLevels, kLevelsTable);
