// Test helper: runs a program of the build's bin directory with a limit on the size of
// the files it writes, so that a write beyond the limit fails instead of succeeding.
//   adcrecord_fsize_limit <bytes> <program> [arguments...]
// SIGXFSZ is ignored, so the failing write returns an error to the program instead of
// ending it; the ignored disposition and the limit both survive exec.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <bytes> <program> [arguments...]\n", argv[0]);
        return 125;
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = strtoull(argv[1], nullptr, 10);
    // A coverage build writes its counters at exit like any file: cut short by the limit,
    // they would spoil the counts of every later run. So the program writes them to a
    // scratch folder that no report reads (named by the coverage test preset).
    if (const char* scratch = getenv("M24_COVERAGE_SCRATCH")) {
        setenv("GCOV_PREFIX", (std::string(scratch) + "/" + std::to_string(getpid())).c_str(), 1);
        setenv("GCOV_ERROR_FILE", "/dev/null", 1);
    }
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        perror("setrlimit");
        return 125;
    }
    std::string self = argv[0];
    std::string program = self.substr(0, self.rfind('/') + 1) + argv[2];
    execv(program.c_str(), argv + 2);
    fprintf(stderr, "cannot run %s: %s\n", program.c_str(), strerror(errno));
    return 126;
}
