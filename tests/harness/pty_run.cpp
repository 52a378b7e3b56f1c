// Test helper: runs a program of the build's bin directory on a pseudo-terminal of its own and
// tells whether the program left the terminal's settings as it found them.
//   e2e_pty_run <program> [arguments...]
// What arrives on the helper's standard input is typed into the terminal as it comes; what the
// program prints there goes to the helper's standard output. The terminal starts without echo
// and without output processing, so the output is the program's bytes as written; the
// program's standard error stays the helper's own. The exit status is the program's (128 +
// the signal when a signal ended it); the program dies with the helper.
//   E2E_PTY_PRELOAD=<list>   LD_PRELOAD of the program (not of the helper: a preloaded shim's
//                            counts are then the program's alone)
//   E2E_PTY_TERMIOS=<file>   once the program has ended: "same", or "changed: " and the
//                            settings before and after (flags and the VMIN/VTIME characters)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_util.h"

using e2e::WriteAll;

namespace {

std::string Describe(const termios& t) {
    char text[160];
    snprintf(text, sizeof text, "iflag=%#o oflag=%#o cflag=%#o lflag=%#o vmin=%u vtime=%u",
             unsigned(t.c_iflag), unsigned(t.c_oflag), unsigned(t.c_cflag), unsigned(t.c_lflag),
             unsigned(t.c_cc[VMIN]), unsigned(t.c_cc[VTIME]));
    return text;
}

bool Same(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Copies a piece of what the program printed to standard output; false when nothing was
// waiting.
bool CopyOut(int master) {
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) return WriteAll(STDOUT_FILENO, buf, static_cast<size_t>(n));
    return n < 0 && errno == EINTR;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <program> [arguments...]\n", argv[0]);
        return 125;
    }
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        perror("openpty");
        return 125;
    }
    termios before{};
    tcgetattr(slave, &before);
    before.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    before.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &before);
    tcgetattr(slave, &before);

    std::string self = argv[0];
    std::string program = self.substr(0, self.rfind('/') + 1) + argv[1];
    const char* preload = getenv("E2E_PTY_PRELOAD");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 125;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(125);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        close(slave);
        close(master);
        if (preload != nullptr) setenv("LD_PRELOAD", preload, 1);
        argv[1] = program.data();  // the program sees its path, as when started from the harness
        execv(program.c_str(), argv + 1);
        fprintf(stderr, "cannot run %s: %s\n", program.c_str(), strerror(errno));
        _exit(126);
    }
    // The helper keeps its own descriptor of the terminal, to read its settings once the
    // program has gone; so the program's end is seen by waitpid, not by the end of output.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    bool inputOpen = true;
    int status = 0;
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, 10) < 0 && errno != EINTR) break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                WriteAll(master, buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                inputOpen = false;
            }
        }
        if (fds[0].revents & POLLIN) CopyOut(master);
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
    }
    while (CopyOut(master)) {
    }
    termios after{};
    tcgetattr(slave, &after);
    if (const char* report = getenv("E2E_PTY_TERMIOS")) {
        if (FILE* f = fopen(report, "w")) {
            if (Same(before, after))
                fputs("same\n", f);
            else
                fprintf(f, "changed: before %s, after %s\n", Describe(before).c_str(), Describe(after).c_str());
            fclose(f);
        }
    }
    close(slave);
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
