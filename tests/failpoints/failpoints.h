// Every failure point of a program in turn: a clean run tells which calls the program makes
// (the simulated module's call trace and the fault shim's counts), then the program runs once
// per call, the N-th call of one kind failing, for N = 1, 2, ... until a run makes fewer than
// N such calls. Each run must end in the status and the message the program's table gives for
// that call, with the interface released exactly once and last, no data-handle request
// pending and no converter running at the release, and (on a pseudo-terminal) the terminal's
// settings as they were.
//
// The kinds of call, in three families (one test each, so that they run in parallel):
//   module  every traced library call by name ("OpenModule"); ReadModuleMemory and
//           WriteModuleMemory by start address as well ("ReadModuleMemory@0x10C0"), since
//           the simulated module counts a fault's calls per address. Failed through a
//           top-level [[fault]] with `at = N`.
//   stream  the data handle: "read_submit_error", "read_error", "write_submit_error",
//           "write_error" (the N-th request of that direction refused at submission, or
//           completing with an error) and "cancel_error" (CancelIo from the N-th on).
//   shim    the process's own calls that the fault shim counts: "CreateEventA",
//           "CreateThread", the calls on ordinary files ("CreateFileA", "WriteFile", ...),
//           run-time loading and version information (see tests/harness/fault_shim.cpp).
//
// A call that repeats once per block for as long as the program streams cannot be failed at
// every N: the runs stop the program as soon as it streams, and N goes up to `maxN` (a few
// blocks' worth), which covers every start-up call and the first blocks of the others; the
// shutdown calls of a kind whose per-block calls pass that bound are reached only where they
// have a kind (an address) of their own.
#pragma once

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace fp {

// How a program is run for its failure points.
struct Program {
    std::string name;                       // binary in the build's bin directory
    std::vector<std::string> args;
    std::string config;                     // simulator configuration (faults are added to it)
    std::vector<e2e::Key> keys;             // what ends the run once it streams
    bool pty = false;                       // on a pseudo-terminal: the program reads keys one at a time
    std::function<void(e2e::Sandbox&)> prepare;  // files the program needs, before every run
    std::vector<std::pair<std::string, std::string>> env;
    int timeoutMs = 30000;                  // a run that takes longer hangs
    int maxN = 12;                          // highest N of a kind (see above)
};

// The expected end of a run in which the N-th call of `op` failed. The first row that matches
// a failure point applies.
struct Row {
    std::string op;     // as the failure point ("ReadModuleMemory" alone: every address)
    std::string after;  // "": always; else the failing call comes after the first call whose trace
                        // line starts with this ("!" in front: before it, or with none made)
    int nFrom = 1, nTo = INT_MAX;  // and N lies in this range
    std::string message;           // printed on standard output or error
    int status = 0;                // exit status
};

enum class Family { Module, Stream, Shim };

// Runs every failure point of `family` and reports each run that went wrong.
void RunFailurePoints(const Program& program, const std::vector<Row>& table, Family family);

// The test name of a family: module, stream, shim.
std::string FamilyName(const ::testing::TestParamInfo<Family>& info);
void PrintTo(Family family, std::ostream* os);

// A 16-bit stereo PCM WAV file of `frames` frames at `rate`.
std::string StereoWav(unsigned rate, unsigned frames);

}  // namespace fp

// One parameterised test per program: its three families.
#define FAILPOINT_TESTS(Suite, program, table)                                                       \
    class Suite : public ::testing::TestWithParam<fp::Family> {};                                   \
    TEST_P(Suite, EveryCallFailsInTurn) { fp::RunFailurePoints(program, table, GetParam()); }        \
    INSTANTIATE_TEST_SUITE_P(, Suite,                                                                \
                             ::testing::Values(fp::Family::Module, fp::Family::Stream, fp::Family::Shim), \
                             fp::FamilyName)
