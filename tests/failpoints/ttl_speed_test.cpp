// ttl_speed: every library call it makes fails in turn; the key that ends the measurement is
// typed as soon as it has started. The measuring loop's TTL_IN and TTL_OUT repeat without
// bound: their first few calls fail (failpoints.h). Every end is status 0; the connection's
// through AbortProgram, the loop's with its error line and "Stopped".
#include <gtest/gtest.h>

#include "failpoints.h"

namespace {

const fp::Program kProgram = [] {
    fp::Program p;
    p.name = "ttl_speed";
    p.pty = true;
    p.keys = {{"press any key to exit...", 100, "x"}};  // a few dozen cycles
    return p;
}();

const std::vector<fp::Row> kTable = {
    {"clean", "", 1, INT_MAX, "\nStopped\n", 0},
    {"CreateQInstance", "", 1, INT_MAX, "Connection failed: Cannot create module interface.\n", 0},
    {"OpenModule", "", 1, INT_MAX, "Connection failed: M-610 not found.\n", 0},
    {"GetModuleHandle", "", 1, INT_MAX, "GetModuleHandle() failed.\n", 0},
    {"GetModuleName", "", 1, INT_MAX, "GetModuleName() failed.\n", 0},
    {"GET_MODULE_DESCRIPTION", "", 1, INT_MAX, "GET_MODULE_DESCRIPTION() failed.\n", 0},
    {"TTL_IN", "", 1, INT_MAX, "\nTTL IN error\n\nStopped\n", 0},
    {"TTL_OUT", "", 1, INT_MAX, "\nTTL OUT error\n\nStopped\n", 0},
    {"ReleaseInstance", "", 1, INT_MAX, "\nStopped\n", 0},
};

}  // namespace

FAILPOINT_TESTS(TtlSpeed, kProgram, kTable);
