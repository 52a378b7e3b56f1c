// Test helper: runs a program of the build's bin directory with its standard output passed
// through, and notes the state of the data files at each acquisition message it prints.
//   adcrecord_watch_files <log> <program> [arguments...]
// For every output line that starts with "ADC: ", one line is appended to <log> before the
// line itself is passed on:
//   <the line>|<name>=<size>[+open] <name>=<size>[+open] ...
// naming each adc*.dat of the current directory with its size, and "+open" while the
// program holds it open. Standard input and error are the program's own; the exit status
// is its status (128 + the signal when a signal ended it). The program dies with the helper.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

using e2e::WriteAll;

namespace {

bool IsDataFile(const std::string& name) {
    return name.size() > 7 && name.compare(0, 3, "adc") == 0 && name.compare(name.size() - 4, 4, ".dat") == 0;
}

// Paths of the files the process holds open.
std::vector<std::string> OpenFiles(pid_t pid) {
    std::vector<std::string> paths;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (dir == nullptr) return paths;
    while (dirent* e = readdir(dir)) {
        char target[PATH_MAX];
        ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        paths.push_back(target);
    }
    closedir(dir);
    return paths;
}

std::string Snapshot(pid_t pid) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return "";
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    if (dir == nullptr) return "";
    while (dirent* e = readdir(dir))
        if (IsDataFile(e->d_name)) names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    const std::vector<std::string> open = OpenFiles(pid);
    std::string out;
    for (const std::string& name : names) {
        struct stat st {};
        if (stat(name.c_str(), &st) != 0) continue;
        out += (out.empty() ? "" : " ") + name + "=" + std::to_string(st.st_size);
        if (std::find(open.begin(), open.end(), std::string(cwd) + "/" + name) != open.end()) out += "+open";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <log> <program> [arguments...]\n", argv[0]);
        return 125;
    }
    int log = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int out[2];
    if (log < 0 || pipe2(out, O_CLOEXEC) != 0) {
        perror(argv[1]);
        return 125;
    }
    std::string self = argv[0];
    std::string program = self.substr(0, self.rfind('/') + 1) + argv[2];
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGPIPE, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        execv(program.c_str(), argv + 2);
        fprintf(stderr, "cannot run %s: %s\n", program.c_str(), strerror(errno));
        _exit(126);
    }
    close(out[1]);
    if (pid < 0) {
        perror("fork");
        return 125;
    }

    std::string line;  // the output line being passed on, up to what came so far
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); i++) {
            if (buf[i] != '\n') continue;
            line.append(buf + start, i - start);
            if (line.compare(0, 5, "ADC: ") == 0) {
                std::string entry = line + "|" + Snapshot(pid) + "\n";
                WriteAll(log, entry.data(), entry.size());
            }
            WriteAll(STDOUT_FILENO, buf + start, i + 1 - start);
            line.clear();
            start = i + 1;
        }
        line.append(buf + start, static_cast<size_t>(n) - start);
        WriteAll(STDOUT_FILENO, buf + start, static_cast<size_t>(n) - start);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
