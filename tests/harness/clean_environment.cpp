// Linked into the test programs that load the simulated library in their own process (and
// into the benchmarks that do): before main, and so before any test, the runner's M24SIM_*
// and E2E_* variables are cleared, so that a trace, timeline, report, configuration or fault
// left set in the shell that runs the suite cannot change what a test sees. Tests set what
// they need themselves.
#include "test_util.h"

namespace {

const bool g_cleared = (e2e::ClearRunnerVariables(), true);

}  // namespace
