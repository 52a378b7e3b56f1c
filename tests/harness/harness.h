// End-to-end harness: runs a program of the suite as a user would (arguments, keys on
// standard input, a simulator configuration and environment) and captures what comes out:
// standard output and error, exit status, the simulator's call trace and final-state report.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace e2e {

// One keystroke step on the program's standard input (a pipe).
struct Key {
    std::string after;   // wait until standard output contains this text (empty: no wait)
    int delayMs = 0;     // then wait this long
    std::string bytes;   // then write these bytes
    int holdMs = 0;      // before the bytes: stop the whole program (SIGSTOP) this long, then SIGCONT
    // Look for `after` only in what was printed once the previous key had been typed: the
    // next occurrence of a text the program prints more than once.
    bool fresh = false;
};

struct Run {
    std::string program;                                   // binary name in BinDir()
    std::vector<std::string> args;
    std::string config;                                    // simulator TOML; empty = default module
    std::vector<std::pair<std::string, std::string>> env;  // extra environment
    std::vector<Key> keys;  // leading keys with no text to wait for and no delay are typed
                            // before the program starts
    bool closeStdinAfterKeys = false;  // default: standard input stays open until the exit
    int timeoutMs = 60000;             // killed after this; Result.timedOut is set
    std::string cwd;                   // default: the sandbox's work directory
    // Standard input from this file instead of a pipe (keys are then not sent); the
    // result tells how many of its bytes the program consumed.
    std::string stdinFile;
    bool trace = true;  // false: no call trace (long runs of fast loops make huge traces)
};

struct Result {
    int exitCode = -1;   // exit status, or -1 when ended by a signal
    int termSignal = 0;
    bool timedOut = false;
    std::string out, err;
    std::vector<std::string> trace;              // call-trace lines of this run
    std::map<std::string, std::string> report;   // final-state report, key=value
    long stdinConsumed = -1;                     // with Run.stdinFile: bytes read from it
};

// A fresh temporary directory per test, removed afterwards. The simulator's state
// directory persists between the runs of one sandbox, as a module's flash does.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::string dir;
    std::string workDir;
    std::string stateDir;

    std::string path(const std::string& relative) const;
    Result run(const Run& run);
};

std::string BinDir();
// LD_PRELOAD value that loads the fault shim (libe2e_fault_shim.so) into a program under
// test, after the sanitizer runtime where there is one. The shim reads E2E_EVENT_LOG,
// E2E_EVENT_FAIL_AT, E2E_THREAD_FAIL_AT, E2E_LOAD_FAIL, E2E_VERSION_FAIL, E2E_CALL_LOG (the
// count of each event, thread, file, loading and version call) and E2E_FAIL=<call>:<k> (the
// k-th such call fails; see fault_shim.cpp).
std::string Preload();
void WriteFile(const std::string& path, const std::string& content);
std::vector<std::string> SplitLines(const std::string& text);
// Number of trace lines that start with prefix (e.g. "OpenModule(").
size_t CountLines(const std::vector<std::string>& trace, const std::string& prefix);

}  // namespace e2e
