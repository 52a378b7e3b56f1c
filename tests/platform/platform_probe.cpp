// A small program the tests run in a child process (on a pseudo-terminal or a pipe):
//   platform_probe keys N     - prints "ready" once the console is set up, then the codes
//                               of N keys read with _getch, one per line, then "done"
//   platform_probe kbhit      - "ready", then polls _kbhit; for each key it reports prints
//                               "hit" and the code _getch returns; ends after 'q' with "done"
//   platform_probe drain      - prints the codes while _kbhit says a key is pending, then
//                               "end", then "nokey" if _kbhit still reports none
//   platform_probe block      - drains like above, then calls _getch once more (blocks)
//   platform_probe wait       - "ready", then sleeps until a signal ends it
//   platform_probe exitthread - "ready", then a second thread calls exit(3)
//   platform_probe oem        - prints CharToOemA of the Windows-1251 alphabet in hex
//   platform_probe version    - prints its own file version, read from /proc/self/exe
//   platform_probe env NAME...- prints NAME=value for each variable, NAME unset where it is not
//   platform_probe hold PATH ACCESS SHARE
//                             - opens an existing file with CreateFileA (access and share
//                               mode in hex), prints "held" (or "error N") and sleeps
//   platform_probe fault      - "ready", then reads through a null pointer
//   platform_probe brokenpipe - "ready", then writes into a pipe nobody reads (SIGPIPE)
//   platform_probe filelimit  - "ready", then writes past a file-size limit of 100 bytes
//                               into a temporary file (SIGXFSZ)
//   platform_probe overflow   - with a SIGSEGV handler of its own on an alternate signal
//                               stack (it exits with status 4), "ready", then overflows
//                               its stack
//   platform_probe pollers    - two threads poll _kbhit without pause; "ready", then reads
//                               keys with _getch and prints their codes until 'q', then
//                               "done"
//   platform_probe handled raise|thread
//                             - with a SIGUSR1 handler of its own that writes "handled"
//                               and returns. raise: raises SIGUSR1 after the console is set
//                               up, prints "ready", then runs like "kbhit". thread: a second
//                               thread takes SIGUSR1 (the reader blocks it); "ready", then
//                               reads keys with _getch and prints their codes until 'q',
//                               then "done"
//   platform_probe tstp       - with a Ctrl+Z handler of its own that stops the process the
//                               usual way (default action, raise, then puts itself back) and
//                               writes "resumed"; a second thread takes SIGTSTP and SIGCONT
//                               (the reader blocks them); "ready", then reads keys with
//                               _getch like "handled thread"
//   platform_probe reraise    - with a SIGTERM handler of its own that sets the default
//                               action and raises SIGTERM again (it ends the process as the
//                               handler returns); "ready", then sleeps
//   platform_probe oneshot    - with a one-shot SIGUSR2 handler of its own (SA_RESETHAND);
//                               raises SIGUSR2 once after the console is set up, "ready",
//                               then sleeps until a second SIGUSR2 ends it
//   platform_probe exitpollers - two threads poll _kbhit without pause; a SIGTERM handler of
//                               its own waits 100 ms, then ends the process with _exit(5);
//                               "ready", then sleeps
//   platform_probe jobs MODE ... - a minimal job-control shell on its terminal: runs
//                               "platform_probe MODE ..." as the foreground job; when the job
//                               stops it takes the terminal back, prints "stopped", and on a
//                               line "fg" gives it back and continues the job; ends with the
//                               job's exit status
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "winapi.h"

namespace {

void Line(const char* s) {
    std::printf("%s\n", s);
    std::fflush(stdout);
}

void* ExitFromThread(void*) {
    exit(3);
}

// The shell side of "jobs": the job gets its own process group in the foreground.
int RunJob(char** argv) {
    signal(SIGTTOU, SIG_IGN);  // the shell sets the foreground group from the background
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        execv("/proc/self/exe", argv);
        _exit(92);
    }
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED) != job) return 93;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        Line("stopped");
        char line[64];
        while (fgets(line, sizeof line, stdin) != nullptr && std::strcmp(line, "fg\n") != 0) {
        }
        tcsetpgrp(STDIN_FILENO, job);
        kill(-job, SIGCONT);
    }
}

void OnOverflow(int) { _exit(4); }

// Recurses until the stack runs out (the depth never goes negative).
int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return Recurse(depth + 1) + frame[0];
}

std::atomic<bool> g_pollersStop{false};

void* Poll(void*) {
    while (!g_pollersStop.load()) (void)_kbhit();
    return nullptr;
}

void Say(const char* s) {  // from signal handlers
    ssize_t n = write(STDOUT_FILENO, s, std::strlen(s));
    (void)n;
}

void OnUsr1(int) { Say("handled\n"); }

void OnTstp(int) {
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);  // stops here until continued
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGTSTP, OnTstp);
    Say("resumed\n");
}

void OnTermReraise(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);  // pending until the handler returns
}

void OnTermExit(int) {
    struct timespec t {0, 100 * 1000 * 1000};
    nanosleep(&t, nullptr);
    _exit(5);
}

// A thread that only takes signals; the calling thread blocks `sigs` afterwards.
void SignalsToAnotherThread(std::initializer_list<int> sigs) {
    pthread_t t;
    pthread_create(&t, nullptr, [](void*) -> void* {
        for (;;) pause();
    }, nullptr);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : sigs) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// "kbhit": polls _kbhit; for each key it reports prints "hit" and the code; ends after 'q'.
int KbhitLoop() {
    for (int k = 0; k != 'q';) {
        if (!_kbhit()) {
            usleep(5000);
            continue;
        }
        Line("hit");
        k = _getch();
        std::printf("%d\n", k);
        std::fflush(stdout);
    }
    Line("done");
    return 0;
}

// Reads keys with _getch and prints their codes until 'q'.
int GetchLoop() {
    for (int k = 0; k != 'q';) {
        k = _getch();
        std::printf("%d\n", k);
        std::fflush(stdout);
    }
    Line("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "keys") {
        int n = argc > 2 ? std::atoi(argv[2]) : 1;
        (void)_kbhit();  // sets the terminal up
        Line("ready");
        for (int i = 0; i < n; ++i) {
            std::printf("%d\n", _getch());
            std::fflush(stdout);
        }
        Line("done");
        return 0;
    }
    if (mode == "kbhit") {
        (void)_kbhit();
        Line("ready");
        return KbhitLoop();
    }
    if (mode == "handled" && argc > 2) {
        signal(SIGUSR1, OnUsr1);
        if (std::strcmp(argv[2], "raise") == 0) {
            (void)_kbhit();
            raise(SIGUSR1);
            Line("ready");
            return KbhitLoop();
        }
        SignalsToAnotherThread({SIGUSR1});
        (void)_kbhit();
        Line("ready");
        return GetchLoop();
    }
    if (mode == "tstp") {
        signal(SIGTSTP, OnTstp);
        SignalsToAnotherThread({SIGTSTP, SIGCONT});
        (void)_kbhit();
        Line("ready");
        return GetchLoop();
    }
    if (mode == "reraise" || mode == "exitpollers") {
        signal(SIGTERM, mode == "reraise" ? OnTermReraise : OnTermExit);
        (void)_kbhit();
        pthread_t threads[2];
        if (mode == "exitpollers")
            for (pthread_t& t : threads) pthread_create(&t, nullptr, Poll, nullptr);
        Line("ready");
        for (;;) pause();
    }
    if (mode == "oneshot") {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGUSR2, &sa, nullptr) != 0) return 1;
        (void)_kbhit();
        raise(SIGUSR2);
        Line("ready");
        for (;;) pause();
    }
    if (mode == "drain" || mode == "block") {
        for (int spins = 0; spins < 200 && !_kbhit(); ++spins) usleep(10000);
        while (_kbhit()) {
            std::printf("%d\n", _getch());
        }
        Line("end");
        if (!_kbhit()) Line("nokey");
        if (mode == "block") {
            Line("blocking");
            int k = _getch();
            std::printf("unexpected %d\n", k);
            return 1;
        }
        return 0;
    }
    if (mode == "wait") {
        (void)_kbhit();
        Line("ready");
        for (;;) pause();
    }
    if (mode == "exitthread") {
        (void)_kbhit();
        Line("ready");
        pthread_t t;
        pthread_create(&t, nullptr, ExitFromThread, nullptr);
        for (;;) pause();
    }
    if (mode == "hold" && argc == 5) {
        HANDLE h = CreateFileA(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 16)),
                               static_cast<DWORD>(std::strtoul(argv[4], nullptr, 16)), nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        Line("held");
        for (;;) pause();
    }
    if (mode == "fault") {
        (void)_kbhit();
        Line("ready");
        volatile uintptr_t unmapped = 16;  // the first page is never mapped
        return *reinterpret_cast<volatile int*>(unmapped);
    }
    if (mode == "brokenpipe") {
        (void)_kbhit();
        int fds[2];
        if (pipe(fds) != 0) return 1;
        close(fds[0]);
        Line("ready");
        ssize_t n = write(fds[1], "x", 1);
        std::printf("unexpected %zd\n", n);
        return 1;
    }
    if (mode == "filelimit") {
        (void)_kbhit();
        FILE* file = tmpfile();  // gone with the process
        struct rlimit limit {100, 100};
        // A coverage build writes its counters at exit like any file: cut short by the limit,
        // they would spoil the counts of every later run. So this process writes them to a
        // scratch folder that no report reads (named by the coverage test preset).
        if (const char* scratch = getenv("M24_COVERAGE_SCRATCH")) {
            setenv("GCOV_PREFIX", (std::string(scratch) + "/" + std::to_string(getpid())).c_str(), 1);
            setenv("GCOV_ERROR_FILE", "/dev/null", 1);
        }
        if (file == nullptr || setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        int fd = fileno(file);
        Line("ready");
        char block[200] = {};
        ssize_t n = write(fd, block, sizeof block);
        n = write(fd, block, sizeof block);
        std::printf("unexpected %zd\n", n);
        return 1;
    }
    if (mode == "overflow") {
        static char altStack[1 << 16];
        stack_t ss{};
        ss.ss_sp = altStack;
        ss.ss_size = sizeof altStack;
        struct sigaction sa{};
        sa.sa_handler = OnOverflow;
        sa.sa_flags = SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        if (sigaltstack(&ss, nullptr) != 0 || sigaction(SIGSEGV, &sa, nullptr) != 0) return 1;
        (void)_kbhit();
        Line("ready");
        return Recurse(0);
    }
    if (mode == "pollers") {
        (void)_kbhit();
        pthread_t threads[2];
        for (pthread_t& t : threads) pthread_create(&t, nullptr, Poll, nullptr);
        Line("ready");
        for (int k = 0; k != 'q';) {
            k = _getch();
            std::printf("%d\n", k);
            std::fflush(stdout);
        }
        g_pollersStop.store(true);
        for (pthread_t& t : threads) pthread_join(t, nullptr);
        Line("done");
        return 0;
    }
    if (mode == "jobs" && argc > 2) {
        return RunJob(argv + 1);
    }
    if (mode == "oem") {
        char src[80];
        int n = 0;
        for (int c = 0xC0; c <= 0xFF; ++c) src[n++] = static_cast<char>(c);
        src[n++] = static_cast<char>(0xA8);
        src[n++] = static_cast<char>(0xB8);
        src[n] = '\0';
        char dst[256];
        if (!CharToOemA(src, dst)) return 1;
        for (const unsigned char* p = reinterpret_cast<unsigned char*>(dst); *p; ++p) std::printf("%02x", *p);
        std::printf("\n");
        return 0;
    }
    if (mode == "env") {
        for (int i = 2; i < argc; ++i) {
            const char* value = std::getenv(argv[i]);
            if (value != nullptr) std::printf("%s=%s\n", argv[i], value);
            else std::printf("%s unset\n", argv[i]);
        }
        return 0;
    }
    if (mode == "version") {
        char self[4096];
        ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        if (len <= 0) return 1;
        self[len] = '\0';
        DWORD handle = 0;
        DWORD size = GetFileVersionInfoSizeA(self, &handle);
        if (size == 0) {
            std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        std::string block(size, '\0');
        if (!GetFileVersionInfoA(self, handle, size, &block[0])) return 1;
        VS_FIXEDFILEINFO* info = nullptr;
        UINT infoLen = 0;
        if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&info), &infoLen)) return 1;
        std::printf("%u.%u.%u.%u\n", static_cast<unsigned>(info->dwFileVersionMS >> 16),
                    static_cast<unsigned>(info->dwFileVersionMS & 0xFFFF),
                    static_cast<unsigned>(info->dwFileVersionLS >> 16),
                    static_cast<unsigned>(info->dwFileVersionLS & 0xFFFF));
        return 0;
    }
    return 2;
}
