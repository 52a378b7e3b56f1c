/*
 * Runs a program as a child process in a private temporary directory and returns its output, exit
 * status, call trace and final report. The sandbox owns the directory tree; a run builds the
 * environment and arguments, connects the pipes, types the leading keys and spawns the child. One
 * loop then alternates between typing the next due key and draining both outputs, since a key may
 * depend on text printed so far. The child is reaped before the trace and report files are read
 * back.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string BinDir() { return M24_BIN_DIR; }

// The build names the sanitizer runtime to preload first, if any.
#ifndef E2E_PRELOAD_FIRST
#define E2E_PRELOAD_FIRST ""
#endif

// The first macro character tells whether there is a runtime to put in front; LD_PRELOAD accepts a
// space-separated list, loaded in that order.
std::string Preload() {
    std::string shim = BinDir() + "/libe2e_fault_shim.so";
    return *E2E_PRELOAD_FIRST ? std::string(E2E_PRELOAD_FIRST) + " " + shim : shim;
}

// A stream that failed to open ignores the insertion and stays failed, so the single check
// afterwards also catches a bad path.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t CountLines(const std::vector<std::string>& trace, const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : trace)
        if (line.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}

Sandbox::Sandbox() {
    // mkdtemp overwrites the X characters in place, so it needs this writable string, which
    // afterwards holds the real name.
    std::string pattern = (fs::temp_directory_path() / "m24e2e.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    workDir = dir + "/work";
    stateDir = dir + "/state";
    fs::create_directories(workDir);
    fs::create_directories(stateDir);
}

Sandbox::~Sandbox() {
    // The error_code overloads report failures through ec instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    // Directories a test made read-only must be writable again to be removed.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

std::string Sandbox::path(const std::string& relative) const { return dir + "/" + relative; }

// Whether a variable of the runner's environment reaches a program under test: not the
// simulator's and fault shim's, nor the locale's.
static bool InheritedVariable(const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    if (IsRunnerControlVariable(name) || name.rfind("LC_", 0) == 0) return false;
    return name != "LANG" && name != "LANGUAGE";
}

static void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

Result Sandbox::run(const Run& r) {
    const std::string tracePath = path("trace.txt");
    const std::string reportPath = path("report.txt");
    const std::string configPath = path("config.toml");
    // A sandbox can be run repeatedly, so files left by the previous run must go, or a run with
    // trace off would return the earlier run's lines.
    fs::remove(tracePath);
    fs::remove(reportPath);

    // A fixed environment: the runner's own simulator, fault-shim and locale settings stay
    // out, the program sees a UTF-8 locale, and the run's own variables replace any of the
    // same name.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; e++) {
        std::string s = *e;
        if (!InheritedVariable(s)) continue;
        envStrings.push_back(s);
    }
    envStrings.push_back("LC_ALL=C.UTF-8");
    if (!r.config.empty()) {
        WriteFile(configPath, r.config);
        envStrings.push_back("M24SIM_CONFIG=" + configPath);
    }
    envStrings.push_back("M24SIM_STATE_DIR=" + stateDir);
    if (r.trace) envStrings.push_back("M24SIM_TRACE=" + tracePath);
    envStrings.push_back("M24SIM_REPORT=" + reportPath);
    // Any inherited or default entry is erased before the new one is added, because a duplicate
    // name would leave it unclear which value the program sees. LC_ALL=ru_RU.CP866 thus replaces
    // the LC_ALL=C.UTF-8 added above. The "=" in the compared name keeps a shorter name from
    // matching a longer one.
    for (const auto& [k, v] : r.env) {
        const std::string name = k + "=";
        envStrings.erase(std::remove_if(envStrings.begin(), envStrings.end(),
                                        [&name](const std::string& s) { return s.compare(0, name.size(), name) == 0; }),
                         envStrings.end());
        envStrings.push_back(k + "=" + v);
    }

    const std::string program = BinDir() + "/" + r.program;
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), r.args.begin(), r.args.end());
    // These hold raw pointers into argStrings and envStrings, so neither may change until the
    // spawn is done.
    std::vector<char*> argv, envp;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps the parent's pipe ends out of the child; holding in[1] itself, it would
    // never see the end of its input. The dup2 copies on 0, 1 and 2 do not carry the flag.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int stdinFileFd = -1;
    if (!r.stdinFile.empty()) {
        stdinFileFd = open(r.stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (stdinFileFd < 0) throw std::runtime_error("cannot open " + r.stdinFile);
    }
    posix_spawn_file_actions_adddup2(&actions, stdinFileFd >= 0 ? stdinFileFd : in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string cwd = r.cwd.empty() ? workDir : r.cwd;
    // posix_spawn has no portable chdir action before glibc 2.29's extension; use it.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Leading keys that wait for nothing are typed before the program starts, so they are
    // surely pending when it first looks at its input.
    size_t nextKey = 0;
    // The pipe is still blocking and has no reader yet, so the leading keys together must fit into
    // its buffer.
    while (stdinFileFd < 0 && nextKey < r.keys.size() && r.keys[nextKey].after.empty() && r.keys[nextKey].delayMs == 0 &&
           r.keys[nextKey].holdMs == 0) {
        const std::string& bytes = r.keys[nextKey].bytes;
        if (!bytes.empty() && write(in[1], bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            throw std::runtime_error("cannot type the leading keys");
        nextKey++;
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end of an output pipe, reading it would never report end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        if (stdinFileFd >= 0) close(stdinFileFd);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + program + ": " + strerror(rc));
    }
    // Writing to a program that has exited must return an error, which sendKeys handles, and not
    // end the test process. The setting is process-wide and outlasts the run.
    signal(SIGPIPE, SIG_IGN);
    SetNonBlocking(out[0]);
    SetNonBlocking(err[0]);

    Result result;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(r.timeoutMs);
    // Set once the awaited text is found, so that the delay counts from the first match and is not
    // restarted by later calls.
    bool keyMatched = false;
    size_t typedAt = 0;  // length of the output when the last key was typed
    Clock::time_point keyDue{};
    int stdinFd = in[1];
    bool outOpen = true, errOpen = true;

    // Types every key that is due and returns when one must still wait; the loops below call it
    // again. With delayMs 50, the call that finds the text sets keyDue 50 ms ahead, and later
    // calls return until then. With fresh set and 120 bytes of output at the last key, the search
    // starts at offset 120.
    auto sendKeys = [&]() {
        while (nextKey < r.keys.size() && stdinFd >= 0) {
            const Key& k = r.keys[nextKey];
            if (!keyMatched) {
                if (!k.after.empty() && result.out.find(k.after, k.fresh ? typedAt : 0) == std::string::npos) return;
                keyMatched = true;
                keyDue = Clock::now() + std::chrono::milliseconds(k.delayMs);
            }
            if (Clock::now() < keyDue) return;
            // This sleep blocks the harness too: no output is drained and the deadline is not
            // checked until the program continues.
            if (k.holdMs > 0) {
                kill(pid, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(k.holdMs));
                kill(pid, SIGCONT);
            }
            // A failed write drops the remaining keys.
            if (!k.bytes.empty() && write(stdinFd, k.bytes.data(), k.bytes.size()) < 0) {
                close(stdinFd);
                stdinFd = -1;
                return;
            }
            typedAt = result.out.size();
            nextKey++;
            keyMatched = false;
        }
        if (nextKey == r.keys.size() && r.closeStdinAfterKeys && stdinFd >= 0) {
            close(stdinFd);
            stdinFd = -1;
        }
    };

    while (outOpen || errOpen) {
        sendKeys();
        auto now = Clock::now();
        if (now >= deadline) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // poll ignores a negative descriptor, so a closed output drops out. The 5 ms limit keeps
        // keys and the deadline checked while the program is silent.
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        poll(fds, 2, 5);
        char buf[65536];
        for (int i = 0; i < 2; i++) {
            // A hang-up may arrive without POLLIN, and only the read returning 0 marks the output
            // closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    int status = 0;
    // The program may have closed its outputs and still run: wait for it within the deadline.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // Already true when the loop above ended on the deadline; the blocking waitpid then reaps
        // the killed program.
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            waitpid(pid, &status, 0);
            break;
        }
        // A program that has closed its outputs may still be waiting for input.
        sendKeys();
        usleep(2000);
    }
    if (stdinFd >= 0) close(stdinFd);
    if (stdinFileFd >= 0) {
        // The child shared this open file description, so its offset shows what was read.
        result.stdinConsumed = long(lseek(stdinFileFd, 0, SEEK_CUR));
        close(stdinFileFd);
    }
    close(out[0]);
    close(err[0]);
    // A program ended by a signal keeps exitCode at -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);

    result.trace = SplitLines(ReadFile(tracePath));
    for (const auto& line : SplitLines(ReadFile(reportPath))) {
        // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c"; lines without
        // one are skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos) result.report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

}  // namespace e2e
