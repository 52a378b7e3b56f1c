// dac_level: every library call it makes fails in turn. Each failure prints its "ERROR:" line
// and the program still exits 0, releasing the interface it made.
#include <gtest/gtest.h>

#include "failpoints.h"

namespace {

const fp::Program kProgram = [] {
    fp::Program p;
    p.name = "dac_level";
    p.args = {"-n", "100", "-200"};
    return p;
}();

const std::vector<fp::Row> kTable = {
    {"clean", "", 1, INT_MAX, "Connected to M610 (serial number 610A0001).\n", 0},
    {"CreateQInstance", "", 1, INT_MAX, "ERROR: Cannot create instance of IQM610.\n", 0},
    {"OpenModule", "", 1, INT_MAX, "ERROR: M-610 not found.\n", 0},
    {"GetModuleName", "", 1, INT_MAX, "ERROR: Cannot read module name.\n", 0},
    {"GET_MODULE_DESCRIPTION", "", 1, INT_MAX, "ERROR: Cannot read module descriptor.\n", 0},
    {"STOP_DAC", "", 1, INT_MAX, "ERROR: Cannot stop DAC.\n", 0},
    {"DAC_SAMPLES", "", 1, INT_MAX, "ERROR: Cannot set DAC.\n", 0},
    {"ReleaseInstance", "", 1, INT_MAX, "Connected to M610 (serial number 610A0001).\n", 0},
};

}  // namespace

FAILPOINT_TESTS(DacLevel, kProgram, kTable);
