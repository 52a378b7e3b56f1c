// The console at the end of its input and with two readers, and ClearScreen, each in a child
// process of its own (the console's state and standard input belong to the process): at the
// end of standard input, or with it closed, no key is pending and _getch sleeps for good
// instead of returning or polling; a second _getch waits for the first one's key and takes
// the next; ClearScreen clears a terminal and writes nothing anywhere else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform_test.h"
#include "winapi.h"

namespace {

// Runs `body` in a forked child and returns its exit status (-1 when it did not exit).
template <class Body>
int InChild(Body body) {
    fflush(stdout);
    pid_t pid = fork();
    // exit, not _exit: a coverage build writes its counters at exit.
    if (pid == 0) std::exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the child: no key pending, and a _getch on another thread goes to sleep and stays there.
int NoKeyAndGetchSleeps() {
    if (_kbhit() != 0) return 10;
    std::atomic<bool> returned{false};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        tid = m24test::ThreadId();
        (void)_getch();
        returned = true;
    });
    while (tid == 0) std::this_thread::yield();
    if (!m24test::WaitUntilAsleep(tid, returned)) return 11;
    if (returned) return 12;
    if (_kbhit() != 0) return 13;
    reader.detach();  // it never returns: the process ends with it asleep
    return 0;
}

TEST(ConsoleInputEnd, AtTheEndOfInputGetchSleepsForGood) {
    struct Case {
        const char* what;
        int (*setup)();  // makes standard input what the case says; 0 on success
    } cases[] = {
        {"an empty file", [] { return dup2(open("/dev/null", O_RDONLY), STDIN_FILENO) < 0 ? 1 : 0; }},
        {"a pipe whose writer has gone, after its keys were read",
         [] {
             int fds[2];
             if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) return 1;
             if (write(fds[1], "k", 1) != 1) return 2;
             close(fds[1]);
             return _getch() == 'k' ? 0 : 3;
         }},
        {"closed", [] { return close(STDIN_FILENO) == 0 ? 0 : 1; }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InChild([&] {
                      int e = c.setup();
                      return e != 0 ? e : NoKeyAndGetchSleeps();
                  }),
                  0)
            << c.what;
    }
}

// Two threads in _getch on an empty pipe: one waits on the input, the other for its turn;
// two keys typed then go one to each.
TEST(ConsoleInputEnd, TwoReadersTakeOneKeyEach) {
    int rc = InChild([] {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) return 1;
        std::atomic<int> keys[2] = {{0}, {0}};
        std::atomic<pid_t> tids[2] = {{0}, {0}};
        std::atomic<bool> done[2] = {{false}, {false}};
        std::thread readers[2];
        for (int i = 0; i < 2; i++) {
            readers[i] = std::thread([&, i] {
                tids[i] = m24test::ThreadId();
                keys[i] = _getch();
                done[i] = true;
            });
        }
        for (int i = 0; i < 2; i++) {
            while (tids[i] == 0) std::this_thread::yield();
            if (!m24test::WaitUntilAsleep(tids[i], done[i])) return 2;
        }
        if (done[0] || done[1]) return 3;
        if (write(fds[1], "xy", 2) != 2) return 4;
        for (std::thread& t : readers) t.join();
        const int a = keys[0], b = keys[1];
        return (a == 'x' && b == 'y') || (a == 'y' && b == 'x') ? 0 : 5;
    });
    EXPECT_EQ(rc, 0);
}

TEST(ConsoleInputEnd, ClearScreenClearsATerminalOnly) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int rc = InChild([&] {
        // First to the pipe, then to the terminal; a marker after each shows where it ended.
        if (dup2(fds[1], STDOUT_FILENO) < 0) return 1;
        ClearScreen();
        fputs("|", stdout);
        fflush(stdout);
        if (dup2(slave, STDOUT_FILENO) < 0) return 2;
        ClearScreen();
        fputs("|", stdout);
        fflush(stdout);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    close(fds[1]);
    close(slave);
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "|");
    std::string shown;
    while (shown.find('|') == std::string::npos && (n = read(master, buf, sizeof buf)) > 0) shown.append(buf, n);
    EXPECT_EQ(shown, "\x1b[2J\x1b[H|");
    close(fds[0]);
    close(master);
}

}  // namespace
