// Console keys through a pseudo-terminal and through pipes, the terminal restored on every
// exit path, and keys one at a time again when the process lives through a signal. The keys are read by a child process (platform_probe).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "winapi.h"

namespace {

// Runs the probe program as a child on a pseudo-terminal or on pipes, feeds it bytes, and compares
// the lines it prints and the way it ends with what is expected. Both child wrappers build their
// arguments through Argv and read output through ReadLinesUntil, which carries unread bytes from
// one call to the next. The tests wait for a marker line such as "ready" before they type, signal
// or inspect, so each step rests on a state the probe has reported. On a terminal, the settings
// captured before the fork are the reference for whether they were put back. The last test needs
// no child: it redirects this process's own output.
constexpr int kTimeoutMs = 20000;  // upper bound against hangs only

// The pointers lead into the strings of `args`, so that vector must stay alive and unchanged until
// execv. Both callers build the array before fork, which leaves the child nothing to allocate.
std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

// Reads lines from fd until `last` arrives (returns true) or time runs out / EOF.
bool ReadLinesUntil(int fd, std::string& buffer, std::vector<std::string>& lines, const std::string& last) {
    // One deadline covers the whole call, however many lines arrive, so steady output cannot
    // extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
        size_t nl;
        // Complete lines already in the buffer are handled before any waiting: bytes read beyond
        // `last` in an earlier call are served here first. `lines` is only appended to, and `last`
        // itself is stored too, so callers clear the vector or drop the final entry when they
        // compare.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            // A terminal in its usual output mode turns "\n" into "\r\n"; dropping the "\r" lets
            // the same comparisons serve terminals and pipes.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            if (line == last) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        // A timeout or an interrupted poll is not decided here; the check of the remaining time at
        // the top of the loop ends the call.
        if (r <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        buffer.append(buf, static_cast<size_t>(n));
    }
}

// Owns one probe process on its own pseudo-terminal. The parent keeps the slave side open as well
// as the master, because Current() reads the settings through it, also after the child has ended.
// If openpty or fork fails, pid_ stays at -1 and Ok() returns false, so tests check Ok() first.
class PtyChild {
public:
    explicit PtyChild(std::vector<std::string> args) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        // Taken before the fork, so the child cannot have changed anything yet.
        tcgetattr(slave_, &initial_);
        // The insertion comes before Argv because it moves the strings that the pointers will
        // refer to.
        args.insert(args.begin(), M24_PROBE);
        std::vector<char*> argv = Argv(args);
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            struct rlimit noCore {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);  // the signal cases would leave core files
            // Makes the child a session leader with the slave as its controlling terminal and as
            // its standard input, output and error. Without a controlling terminal, job control
            // and Ctrl+Z would not work.
            if (login_tty(slave_) != 0) _exit(91);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
            // copied from the test process, which would otherwise run or be written a second time.
            _exit(92);
        }
    }
    ~PtyChild() {
        // A failed ASSERT leaves the test early with the probe possibly still blocked, so it is
        // killed and then reaped. The reaped_ check avoids signalling a process number that may
        // since belong to another process.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    bool Ok() const { return pid_ > 0; }
    bool ReadUntil(const std::string& last, std::vector<std::string>& lines) {
        return ReadLinesUntil(master_, buffer_, lines, last);
    }
    // True when the child writes nothing for `ms` milliseconds.
    bool QuietFor(int ms) {
        struct pollfd p{master_, POLLIN, 0};
        // A leftover in buffer_ counts as output, since the child wrote it even though no caller
        // has taken it as a line yet. With nothing left over, poll must run its full time and
        // return 0.
        return buffer_.empty() && poll(&p, 1, ms) == 0;
    }
    // ASSERT_EQ needs a void function and returns only from this one: a failed write is recorded,
    // but the calling test goes on.
    void Type(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Meant for one call per child. A second waitpid would find no child and leave status at 0,
    // which reads as a normal exit with status 0.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }
    pid_t pid() const { return pid_; }
    // Asked on the master side, which on Linux reports the foreground process group of the slave's
    // terminal.
    pid_t ForegroundGroup() const { return tcgetpgrp(master_); }
    struct termios Current() const {
        struct termios t;
        tcgetattr(slave_, &t);
        return t;
    }
    const struct termios& Initial() const { return initial_; }

private:
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string buffer_;
    struct termios initial_ {};
};

// Compares the four flag words and the control characters one by one. A memcmp of the whole
// structure would also compare any padding and the fields left out here, such as the line speeds.
bool SameTermios(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// `bytes` is what gets typed and `codes` what the probe must print, one number per line. The name
// becomes part of the test name, so it must be unique and hold only characters allowed there.
struct KeyCase {
    const char* name;
    std::string bytes;
    std::vector<int> codes;
};

// GoogleTest finds this by argument lookup and prints the name for a parameter, not a dump of its
// bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class TerminalKeys : public ::testing::TestWithParam<KeyCase> {};

// The number of expected codes goes to the probe as an argument. For "up", ESC [ A is typed, the
// argument is 2, and the lines must be "224" and "72" (0xE0 and 0x48) before "done".
TEST_P(TerminalKeys, DecodedToTheTwoCodeForm) {
    const KeyCase& c = GetParam();
    PtyChild child({"keys", std::to_string(c.codes.size())});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    // Typing has to wait for this: while echo is still on, the terminal would send the typed bytes
    // back among the lines compared below.
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    child.Type(c.bytes);
    lines.clear();
    ASSERT_TRUE(child.ReadUntil("done", lines));
    // Drops the "done" that ReadUntil stored, leaving only the codes.
    lines.pop_back();
    std::vector<std::string> expected;
    for (int code : c.codes) expected.push_back(std::to_string(code));
    EXPECT_EQ(lines, expected);
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(SameTermios(child.Current(), child.Initial()));
}

// Cursor keys give 0xE0 and a second code, function keys 0 and a second code, and several
// sequences may mean the same key. In altX the unmatched ESC comes through as 27 before the
// letter, while unknownSequenceDropped loses ESC [ 9 9 z as a whole and keeps only 'k'. A hex
// escape in a literal takes in every hex digit after it, so a new case with such a digit straight
// after \x1b must split the string.
INSTANTIATE_TEST_SUITE_P(
    Table, TerminalKeys,
    ::testing::Values(KeyCase{"loneEscape", "\x1b", {27}}, KeyCase{"up", "\x1b[A", {0xE0, 0x48}},
                      KeyCase{"down", "\x1b[B", {0xE0, 0x50}}, KeyCase{"right", "\x1b[C", {0xE0, 0x4D}},
                      KeyCase{"left", "\x1b[D", {0xE0, 0x4B}}, KeyCase{"upApplicationMode", "\x1bOA", {0xE0, 0x48}},
                      KeyCase{"ctrlUp", "\x1b[1;5A", {0xE0, 0x48}}, KeyCase{"home", "\x1b[H", {0xE0, 0x47}},
                      KeyCase{"homeTilde", "\x1b[1~", {0xE0, 0x47}}, KeyCase{"end", "\x1b[F", {0xE0, 0x4F}},
                      KeyCase{"endTilde", "\x1b[4~", {0xE0, 0x4F}}, KeyCase{"insert", "\x1b[2~", {0xE0, 0x52}},
                      KeyCase{"delete", "\x1b[3~", {0xE0, 0x53}}, KeyCase{"pageUp", "\x1b[5~", {0xE0, 0x49}},
                      KeyCase{"pageDown", "\x1b[6~", {0xE0, 0x51}}, KeyCase{"f1", "\x1bOP", {0, 0x3B}},
                      KeyCase{"f4", "\x1bOS", {0, 0x3E}}, KeyCase{"f1LinuxConsole", "\x1b[[A", {0, 0x3B}},
                      KeyCase{"f5", "\x1b[15~", {0, 0x3F}}, KeyCase{"f10", "\x1b[21~", {0, 0x44}},
                      KeyCase{"f12", "\x1b[24~", {0, 0x86}}, KeyCase{"altX", "\x1bx", {27, 'x'}},
                      KeyCase{"enter", "\r", {13}}, KeyCase{"backspace", "\x7f", {8}},
                      KeyCase{"letters", "aZ5", {'a', 'Z', '5'}},
                      KeyCase{"arrowThenLetter", "\x1b[Aq", {0xE0, 0x48, 'q'}},
                      KeyCase{"unknownSequenceDropped", "\x1b[99zk", {'k'}}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(TerminalKeys, LoneEscapeThenArrowSentLater) {
    // Three codes: 27 for the Escape, then 224 and 72 for the arrow.
    PtyChild child({"keys", "3"});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    struct termios raw = child.Current();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);  // set up on first use
    child.Type("\x1b");
    lines.clear();
    // The arrow is typed only after 27 was printed, so the first ESC has already been settled as a
    // key of its own and cannot merge with the sequence that follows.
    ASSERT_TRUE(child.ReadUntil("27", lines));
    child.Type("\x1b[A");
    lines.clear();
    ASSERT_TRUE(child.ReadUntil("done", lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"224", "72", "done"}));
}

TEST(TerminalKeys, KbhitReportsOnlyWhatGetchReturnsAtOnce) {
    // A dropped sequence is no key: reporting it would leave a program that polls _kbhit
    // blocked in _getch. A lone Escape is reported once it is known to be one.
    PtyChild child({"kbhit"});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    child.Type("\x1b[Z");  // Shift+Tab: no two-code form here
    // Silence means neither a "hit" nor a code was printed for the dropped sequence.
    EXPECT_TRUE(child.QuietFor(300));
    lines.clear();
    child.Type("\x1b");
    ASSERT_TRUE(child.ReadUntil("27", lines));
    child.Type("q");
    ASSERT_TRUE(child.ReadUntil("done", lines));
    // Each code follows exactly one "hit": 27 for the Escape, 113 for 'q'. A "hit" for the dropped
    // sequence would show up here as an extra entry.
    EXPECT_EQ(lines, (std::vector<std::string>{"hit", "27", "hit", "113", "done"}));
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The address and thread sanitizers report SIGSEGV, SIGBUS and SIGFPE themselves and end the
// process with an exit status (after the layer's handler, which chains to theirs).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerTakesFaults = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The query sits in a nested #if because a preprocessor without __has_feature could not parse the
// call, even behind a defined() test in the same condition.
constexpr bool kSanitizerTakesFaults = true;
#else
constexpr bool kSanitizerTakesFaults = false;
#endif
#else
constexpr bool kSanitizerTakesFaults = false;
#endif

struct ExitCase {
    const char* name;
    const char* mode;  // of the probe: "wait" (until a signal), "exitthread" (exit(3) from a
                       // second thread), "fault" (reads through a bad pointer)
    int send;          // signal sent once the probe is ready, 0: none
    int ends;          // the signal that ends it, 0: it exits with status `code`
    int code = 3;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class TerminalRestored : public ::testing::TestWithParam<ExitCase> {};

TEST_P(TerminalRestored, OnEveryExitPath) {
    const ExitCase& c = GetParam();
    PtyChild child({c.mode});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    if (c.send) {
        EXPECT_FALSE(SameTermios(child.Current(), child.Initial()));
        kill(child.pid(), c.send);
    }
    int status = child.Wait();
    const bool reportedBySanitizer =
        kSanitizerTakesFaults && (c.ends == SIGSEGV || c.ends == SIGBUS || c.ends == SIGFPE) && WIFEXITED(status);
    if (reportedBySanitizer) {
        EXPECT_NE(WEXITSTATUS(status), 0);
    } else if (c.ends) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.ends);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.code);
    }
    struct termios after = child.Current();
    EXPECT_TRUE(SameTermios(after, child.Initial()));
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, TerminalRestored,
                         ::testing::Values(ExitCase{"sigint", "wait", SIGINT, SIGINT},
                                           ExitCase{"sigterm", "wait", SIGTERM, SIGTERM},
                                           ExitCase{"sighup", "wait", SIGHUP, SIGHUP},
                                           ExitCase{"sigquit", "wait", SIGQUIT, SIGQUIT},
                                           ExitCase{"sigabrt", "wait", SIGABRT, SIGABRT},
                                           ExitCase{"sigsegv", "wait", SIGSEGV, SIGSEGV},
                                           ExitCase{"sigbus", "wait", SIGBUS, SIGBUS},
                                           ExitCase{"sigfpe", "wait", SIGFPE, SIGFPE},
                                           ExitCase{"sigill", "wait", SIGILL, SIGILL},
                                           ExitCase{"sigtrap", "wait", SIGTRAP, SIGTRAP},
                                           ExitCase{"sigusr1", "wait", SIGUSR1, SIGUSR1},
                                           ExitCase{"sigusr2", "wait", SIGUSR2, SIGUSR2},
                                           ExitCase{"sigpipe", "wait", SIGPIPE, SIGPIPE},
                                           ExitCase{"sigalrm", "wait", SIGALRM, SIGALRM},
                                           ExitCase{"sigstkflt", "wait", SIGSTKFLT, SIGSTKFLT},
                                           ExitCase{"sigxcpu", "wait", SIGXCPU, SIGXCPU},
                                           ExitCase{"sigxfsz", "wait", SIGXFSZ, SIGXFSZ},
                                           ExitCase{"sigvtalrm", "wait", SIGVTALRM, SIGVTALRM},
                                           ExitCase{"sigprof", "wait", SIGPROF, SIGPROF},
                                           ExitCase{"sigio", "wait", SIGIO, SIGIO},
                                           ExitCase{"sigpwr", "wait", SIGPWR, SIGPWR},
                                           ExitCase{"sigsys", "wait", SIGSYS, SIGSYS},
                                           ExitCase{"sigrtmin", "wait", SIGRTMIN, SIGRTMIN},
                                           ExitCase{"sigrtmax", "wait", SIGRTMAX, SIGRTMAX},
                                           ExitCase{"brokenPipe", "brokenpipe", 0, SIGPIPE},
                                           ExitCase{"fileSizeLimit", "filelimit", 0, SIGXFSZ},
                                           ExitCase{"badPointer", "fault", 0, SIGSEGV},
                                           ExitCase{"exitFromThread", "exitthread", 0, 0},
                                           // The program's own handlers: one that ends the
                                           // process as it returns, a one-shot one that ran
                                           // before (this time the default action ends it),
                                           // one that ends it with _exit while other threads
                                           // poll keys (none may switch the terminal back).
                                           ExitCase{"handlerRaisesAgain", "reraise", SIGTERM, SIGTERM},
                                           ExitCase{"oneShotHandlerRanBefore", "oneshot", SIGUSR2, SIGUSR2},
                                           ExitCase{"handlerExitsWhileOthersPoll", "exitpollers", SIGTERM, 0, 5}),
                         [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

// Waits until the terminal's local modes satisfy `want` (the program sets them itself).
template <class Want>
bool TerminalBecomes(const PtyChild& child, Want want) {
    // A change of terminal settings wakes no poll, so they are read again every 2 ms until `want`
    // accepts the local flags or the time limit passes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (!want(child.Current().c_lflag)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(2000);
    }
    return true;
}

TEST(TerminalRestored, WhileSuspendedAndRawAgainInTheForeground) {
    // The probe runs as the foreground job of a minimal job-control shell on the terminal.
    PtyChild child({"jobs", "keys", "1"});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    // child.pid() is the shell here, leader of its own group, so a different foreground group
    // shows that the job has the terminal.
    EXPECT_NE(child.ForegroundGroup(), child.pid());
    child.Type("\x1a");  // Ctrl+Z
    ASSERT_TRUE(child.ReadUntil("stopped", lines));
    struct termios suspended = child.Current();
    EXPECT_TRUE(SameTermios(suspended, child.Initial()));
    child.Type("fg\n");
    // The wait matters: with line mode still on, the "x" typed next would be held back until an
    // Enter.
    ASSERT_TRUE(TerminalBecomes(child, [](tcflag_t l) { return (l & ICANON) == 0; }));
    EXPECT_EQ(child.Current().c_lflag & ECHO, 0u);
    child.Type("x");  // a single key, no Enter
    lines.clear();
    ASSERT_TRUE(child.ReadUntil("done", lines));
    // Only the line before "done" is compared, because the echo of "fg" may still be unread when
    // `lines` is cleared and then comes first. 120 is the code of 'x'; the size check keeps the
    // index valid when "done" arrives alone.
    EXPECT_EQ(lines.size() >= 2 ? lines[lines.size() - 2] : "", "120");
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(SameTermios(child.Current(), child.Initial()));
}

TEST(TerminalRestored, PreviousHandlerOnItsAlternateStack) {
    // The program's own SIGSEGV handler runs on an alternate stack; the layer's handler in
    // front of it must too, or a stack overflow kills the process before either runs.
    PtyChild child({"overflow"});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    int status = child.Wait();
    // If no handler could run on the exhausted stack, SIGSEGV would kill the probe and this would
    // be false.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_TRUE(SameTermios(child.Current(), child.Initial()));
}

TEST(TerminalRestored, WhileSuspendedThoughOtherThreadsPollKeys) {
    // Two threads of the job poll _kbhit without pause; none may switch the terminal back
    // between the Ctrl+Z handler's restore and the stop, nor before the handler is back in
    // place after `fg`. The windows are narrow: the rounds give them their chances (with
    // either fault the terminal was found switched within a few rounds).
    PtyChild child({"jobs", "pollers"});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    int rawWhileStopped = 0;
    for (int round = 0; round < 40; ++round) {
        // Ctrl+Z is sent only once the job has the terminal switched again; otherwise it could
        // arrive before the previous `fg` took effect.
        ASSERT_TRUE(TerminalBecomes(child, [](tcflag_t l) { return (l & ICANON) == 0; }));
        child.Type("\x1a");  // Ctrl+Z
        // `lines` keeps the "stopped" entries of earlier rounds, which does no harm: only newly
        // read lines are compared with the marker.
        ASSERT_TRUE(child.ReadUntil("stopped", lines)) << round;
        // Counted and not asserted on the spot, so that one run goes through all 40 rounds and
        // reports how many went wrong.
        if (!SameTermios(child.Current(), child.Initial())) ++rawWhileStopped;
        child.Type("fg\n");
    }
    EXPECT_EQ(rawWhileStopped, 0);
    ASSERT_TRUE(TerminalBecomes(child, [](tcflag_t l) { return (l & ICANON) == 0; }));
    child.Type("q");
    ASSERT_TRUE(child.ReadUntil("done", lines));
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(SameTermios(child.Current(), child.Initial()));
}

// ---- the process survives a signal: keys come one at a time again ----

struct HandledCase {
    const char* name;
    const char* how;  // of the probe's "handled" mode
    bool send;        // the test sends SIGUSR1 (else the probe raises it)
    const char* hit;  // what the probe prints before a key's code ("hit", or none)
};

void PrintTo(const HandledCase& c, std::ostream* os) { *os << c.name; }

class TerminalAfterHandler : public ::testing::TestWithParam<HandledCase> {};

TEST_P(TerminalAfterHandler, KeysWithoutEnterOnceTheProgramsHandlerReturned) {
    // The program's own SIGUSR1 handler returns: the terminal was put back while it ran (it
    // might have ended the process) and must be switched again afterwards, also while a
    // _getch waits on another thread than the one the handler ran on.
    const HandledCase& c = GetParam();
    PtyChild child({"handled", c.how});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    if (c.send) {
        kill(child.pid(), SIGUSR1);
        ASSERT_TRUE(child.ReadUntil("handled", lines));
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "handled"), lines.end());
    ASSERT_TRUE(TerminalBecomes(child, [](tcflag_t l) { return (l & (ICANON | ECHO)) == 0; }));
    lines.clear();
    child.Type("k");  // a single key, no Enter
    ASSERT_TRUE(child.ReadUntil("107", lines)) << "the key was not read without Enter";
    child.Type("q");
    ASSERT_TRUE(child.ReadUntil("done", lines));
    std::vector<std::string> expected{"107", "113", "done"};
    if (*c.hit) expected = {c.hit, "107", c.hit, "113", "done"};
    EXPECT_EQ(lines, expected);
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(SameTermios(child.Current(), child.Initial()));
}

INSTANTIATE_TEST_SUITE_P(Table, TerminalAfterHandler,
                         ::testing::Values(HandledCase{"raisedThenPolled", "raise", false, "hit"},
                                           HandledCase{"sentWhileGetchWaits", "thread", true, ""}),
                         [](const ::testing::TestParamInfo<HandledCase>& i) { return std::string(i.param.name); });

TEST(TerminalRestored, WhileTheProgramsOwnCtrlZHandlerStopsAndRawAgainAfter) {
    // The program's own Ctrl+Z handler stops the process itself and puts itself back after
    // the continue; another thread takes the signals, so the _getch waiting on the input is
    // never interrupted. Twice: the handler that put itself back must still find the
    // terminal put back before the stop.
    PtyChild child({"jobs", "tstp"});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(TerminalBecomes(child, [](tcflag_t l) { return (l & ICANON) == 0; }));
        child.Type("\x1a");  // Ctrl+Z
        ASSERT_TRUE(child.ReadUntil("stopped", lines));
        EXPECT_TRUE(SameTermios(child.Current(), child.Initial()));
        child.Type("fg\n");
        ASSERT_TRUE(child.ReadUntil("resumed", lines));
        ASSERT_TRUE(TerminalBecomes(child, [](tcflag_t l) { return (l & (ICANON | ECHO)) == 0; }));
        lines.clear();
        child.Type("x");  // a single key, no Enter, to the _getch that waited all along
        ASSERT_TRUE(child.ReadUntil("120", lines)) << "the key was not read without Enter";
    }
    child.Type("q");
    ASSERT_TRUE(child.ReadUntil("done", lines));
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(SameTermios(child.Current(), child.Initial()));
}

TEST(TerminalKeys, ReachTheReaderThoughOtherThreadsPollKeys) {
    // _getch blocks on the input while two threads poll _kbhit without pause: a key one of
    // them reads must still reach the blocked _getch (it waited for good when a poller took
    // the key out of the input before it woke up).
    PtyChild child({"pollers"});
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("ready", lines));
    for (int i = 0; i < 40; ++i) {
        char key = static_cast<char>('a' + i % 16);  // 'a' to 'p': 'q' ends the probe
        child.Type(std::string(1, key));
        lines.clear();
        // The character is promoted to int, so 'a' is awaited as "97". Each key must come back
        // before the next is typed, so a lost one is reported by its own index.
        ASSERT_TRUE(child.ReadUntil(std::to_string(key), lines)) << "key " << i << " never read";
    }
    child.Type("q");
    ASSERT_TRUE(child.ReadUntil("done", lines));
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- standard input a pipe ----

class PipeChild {
public:
    // Starts the probe with `input` on its standard input; closes the input afterwards
    // unless keepOpen.
    PipeChild(const std::string& mode, const std::string& input, bool keepOpen) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::vector<std::string> args{M24_PROBE, mode};
        std::vector<char*> argv = Argv(args);
        pid_ = fork();
        if (pid_ == 0) {
            // Once the two ends are in place as standard input and output, all four originals are
            // closed. A write end of its own input left open in the child would keep it from ever
            // seeing the end of that input.
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            _exit(92);
        }
        close(in[0]);
        // With the parent's copy closed, the output pipe ends when the child does, and
        // ReadLinesUntil returns false at once without waiting for its time limit.
        close(out[1]);
        out_ = out[0];
        // An incomplete write is reported through Ok(), like a failed fork.
        if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) pid_ = -1;
        // A write end held in in_ leaves the probe with an input that is empty but not ended.
        if (keepOpen) {
            in_ = in[1];
        } else {
            close(in[1]);
        }
    }
    ~PipeChild() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    bool Ok() const { return pid_ > 0; }
    bool ReadUntil(const std::string& last, std::vector<std::string>& lines) {
        return ReadLinesUntil(out_, buffer_, lines, last);
    }
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

TEST(PipeKeys, BytesAsTheyAreThenNoKeyAtTheEnd) {
    // The length 7 counts a, ESC, [, A, CR, LF and 0xFF. Through a pipe nothing is decoded: the
    // arrow sequence stays 27, 91, 65, where a terminal would give 224 and 72. The 0xFF must come
    // out as 255 and not as a negative value that could pass for the end.
    PipeChild child("drain", std::string("a\x1b[A\r\n\xff", 7), false);
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("nokey", lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"97", "27", "91", "65", "13", "10", "255", "end", "nokey"}));
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PipeKeys, KbhitDoesNotBlockOnAnOpenEmptyPipe) {
    // Nothing is written and the input stays open, so "end" can appear only if _kbhit returns
    // without waiting for data. The probe is not waited for; the destructor ends it.
    PipeChild child("drain", "", true);
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("nokey", lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"end", "nokey"}));
}

char ProcessState(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The line has the form "pid (name) state ...", and the name may itself contain spaces or
    // parentheses. Searching for the last ')' skips it whole, and the state letter stands two
    // characters further on. '?' is returned when the file cannot be read or is too short.
    size_t paren = s.rfind(')');
    return paren == std::string::npos || paren + 2 >= s.size() ? '?' : s[paren + 2];
}

TEST(PipeKeys, GetchAtTheEndSleepsInsteadOfSpinning) {
    PipeChild child("block", "z", false);
    ASSERT_TRUE(child.Ok());
    std::vector<std::string> lines;
    ASSERT_TRUE(child.ReadUntil("blocking", lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"122", "end", "nokey", "blocking"}));
    // Still blocked, and asleep each time we look.
    int sleeping = 0;
    for (int i = 0; i < 5; ++i) {
        Sleep(40);
        int status = 0;
        // With WNOHANG a result of 0 means the child is still running, so _getch has not returned.
        ASSERT_EQ(waitpid(child.pid(), &status, WNOHANG), 0) << "the probe returned from _getch";
        if (ProcessState(child.pid()) == 'S') ++sleeping;
    }
    // One of the five looks may catch the probe briefly awake; a spinning one would show as
    // running nearly every time.
    EXPECT_GE(sleeping, 4);
}

TEST(Console, ClearScreenWritesNothingWhenOutputIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Anything the test program has buffered must go out before descriptor 1 changes, or it would
    // land in the pipe and count as output of ClearScreen.
    fflush(stdout);
    int saved = dup(1);
    dup2(fds[1], 1);
    ClearScreen();
    // Flushed while descriptor 1 still leads to the pipe, so that buffered output of ClearScreen
    // is caught there and not sent to the real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fds[1]);
    char buf[16];
    int flags = fcntl(fds[0], F_GETFL);
    // Keeps the read from hanging on an empty pipe should a write end still be open somewhere.
    // Both outcomes without data, 0 at the end of the pipe and -1 for nothing available, satisfy
    // the check.
    fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    EXPECT_LE(read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
}

}  // namespace
