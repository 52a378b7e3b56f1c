// desc_dump: every library call it makes fails in turn. Every end is AbortProgram's: the
// message, status 0.
#include <gtest/gtest.h>

#include "failpoints.h"

namespace {

const fp::Program kProgram = [] {
    fp::Program p;
    p.name = "desc_dump";
    return p;
}();

const std::vector<fp::Row> kTable = {
    {"clean", "", 1, INT_MAX, "Descriptor dump\n---------------\n[0000]", 0},
    {"CreateQInstance", "", 1, INT_MAX, "Connection failed: Cannot create module interface.\n", 0},
    {"OpenModule", "", 1, INT_MAX, "Connection failed: M-610 not found.\n", 0},
    {"GetModuleName", "", 1, INT_MAX, "GetModuleName() failed.\n", 0},
    {"ReadModuleMemory", "", 1, INT_MAX, "Cannot read flash\n", 0},
    // The release is the last call: it fails when everything is done.
    {"ReleaseInstance", "", 1, INT_MAX, "Done.\n", 0},
};

}  // namespace

FAILPOINT_TESTS(DescDump, kProgram, kTable);
