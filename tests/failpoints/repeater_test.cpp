// repeater: every call fails in turn; the key that ends it comes soon after streaming began.
// The read ring holds 32 requests and the two DAC buffers 2: N goes a few blocks past them.
// Set-up failures end with status 1..3; streaming failures with their message, the
// statistics and "Done.", status 0.
#include <gtest/gtest.h>

#include "failpoints.h"

namespace {

const fp::Program kProgram = [] {
    fp::Program p;
    p.name = "repeater";
    p.pty = true;
    p.config = "[[module]]\n[[module.input]]\nchannel = 0\nkind = \"sine\"\namplitude = 1000.0\n";
    p.keys = {{"Press any key to exit...", 300, "q"}};
    p.maxN = 36;
    return p;
}();

const std::string kStatistics = "-----------\nStatistics:\nADC: ";

const std::vector<fp::Row> kTable = {
    {"clean", "", 1, INT_MAX, " underruns\nDone.\n", 0},
    {"CreateQInstance", "", 1, INT_MAX, "Cannot create module interface.\n", 2},
    {"OpenModule", "", 1, INT_MAX, "Connection failed: M24-610 not found.\n", 3},
    {"GetModuleName", "", 1, INT_MAX, "GetModuleName() failed.\n", 3},
    {"GET_MODULE_DESCRIPTION", "", 1, INT_MAX, "GET_MODULE_DESCRIPTION() failed.\n", 3},
    {"STOP_ADC", "", 1, 1, "Cannot stop ADC during initialization.\n", 3},
    {"STOP_ADC", "", 2, 2, "Cannot stop ADC\n", 0},
    {"STOP_DAC", "", 1, 1, "Cannot stop DAC during initialization.\n", 3},
    {"STOP_DAC", "", 2, 2, "Cannot stop DAC\n", 0},
    {"SET_ADC_PARS", "", 1, INT_MAX, "Cannot set ADC parameters.\n", 3},
    {"WriteModuleMemory@0x0160", "", 1, INT_MAX, "Cannot set DAC parameters.\n", 3},
    {"GetModuleHandle", "", 1, INT_MAX, "GetModuleHandle() failed.\n", 0},
    {"START_DAC", "", 1, INT_MAX, "Cannot start DAC\n", 0},
    {"START_ADC", "", 1, INT_MAX, "Cannot start ADC\n", 0},
    {"ReadModuleMemory@0x10C0", "", 1, INT_MAX, "Cannot query device diagnostics.\n", 0},
    {"ReleaseInstance", "", 1, INT_MAX, " underruns\nDone.\n", 0},
    {"CreateEventA", "", 1, INT_MAX, "Cannot initialize events\n", 0},
    {"read_submit_error", "", 1, INT_MAX, "ReadFile failed (31)\n", 0},
    {"write_submit_error", "", 1, INT_MAX, "WriteFile failed (31)\n", 0},
    {"read_error", "", 1, INT_MAX, "Async read failed (31)\n", 0},
    {"write_error", "", 1, INT_MAX, "Async write failed (31)\n", 0},
    {"cancel_error", "", 1, INT_MAX, " underruns\nDone.\n", 0},
};

}  // namespace

FAILPOINT_TESTS(Repeater, kProgram, kTable);
