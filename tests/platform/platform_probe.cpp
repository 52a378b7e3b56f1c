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
//   platform_probe jobs MODE ... - a minimal job-control shell on its terminal: runs
//                               "platform_probe MODE ..." as the foreground job; when the job
//                               stops it takes the terminal back, prints "stopped", and on a
//                               line "fg" gives it back and continues the job; ends with the
//                               job's exit status
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
