// edge_detect: every call fails in turn; the key that ends it comes soon after streaming
// began. With a square wave on input 0 line 0 changes every 5 ms, a TTL_OUT call each (the
// first blocks' worth are failed, past the ring of 32 reads); with a quiet input the only
// TTL_OUT calls are the start's and the end's. Set-up failures end with status 1..3,
// streaming failures with their message, the statistics and "Done.", status 0.
#include <gtest/gtest.h>

#include "failpoints.h"

namespace {

fp::Program EdgeDetect(const std::string& input) {
    fp::Program p;
    p.name = "edge_detect";
    p.pty = true;
    p.config = "[[module]]\n[[module.input]]\nchannel = 0\n" + input;
    p.keys = {{"Press any key to exit...", 300, "q"}};
    p.maxN = 36;
    return p;
}

const fp::Program kSquare = EdgeDetect("kind = \"square\"\nhigh = 1000\nlow = -1000\nperiod_samples = 1000\n");
const fp::Program kQuiet = EdgeDetect("kind = \"dc\"\ncode = 0\n");

// The statistics are read first at the end: a TTL call after that is the end's.
const std::string kEnd = "ReadModuleMemory(count=20, address=0x10C0)";

const std::vector<fp::Row> kTable = {
    {"clean", "", 1, INT_MAX, " overruns\nDone.\n", 0},
    {"CreateQInstance", "", 1, INT_MAX, "Cannot create module interface.\n", 2},
    {"OpenModule", "", 1, INT_MAX, "Connection failed: M24-610 not found.\n", 3},
    {"GetModuleName", "", 1, INT_MAX, "GetModuleName() failed.\n", 3},
    {"GET_MODULE_DESCRIPTION", "", 1, INT_MAX, "GET_MODULE_DESCRIPTION() failed.\n", 3},
    {"STOP_ADC", "", 1, 1, "Cannot stop ADC during initialization.\n", 3},
    {"STOP_ADC", "", 2, 2, "Cannot stop ADC\n", 0},
    {"SET_ADC_PARS", "", 1, INT_MAX, "Cannot set ADC parameters.\n", 3},
    {"GetModuleHandle", "", 1, INT_MAX, "GetModuleHandle() failed.\n", 0},
    {"START_ADC", "", 1, INT_MAX, "Cannot start ADC\n", 0},
    {"TTL_OUT", kEnd, 1, INT_MAX, "Cannot disable TTL output\n", 0},
    {"TTL_OUT", "", 1, 1, "Cannot enable TTL output\n", 0},
    {"TTL_OUT", "", 2, INT_MAX, "Cannot write TTL!\n", 0},
    {"ENABLE_TTL_OUT", kEnd, 1, INT_MAX, "Cannot disable TTL output\n", 0},
    {"ENABLE_TTL_OUT", "", 1, INT_MAX, "Cannot enable TTL output\n", 0},
    {"ReadModuleMemory@0x10C0", "", 1, INT_MAX, "Cannot query device diagnostics.\n", 0},
    {"ReleaseInstance", "", 1, INT_MAX, " overruns\nDone.\n", 0},
    {"CreateEventA", "", 1, INT_MAX, "Cannot initialize events\n", 0},
    {"read_submit_error", "", 1, INT_MAX, "ReadFile failed (31)\n", 0},
    {"read_error", "", 1, INT_MAX, "Async read failed (31)\n", 0},
    {"cancel_error", "", 1, INT_MAX, " overruns\nDone.\n", 0},
};

}  // namespace

FAILPOINT_TESTS(EdgeDetectSquare, kSquare, kTable);
FAILPOINT_TESTS(EdgeDetectQuiet, kQuiet, kTable);
