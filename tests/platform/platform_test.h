// What the platform tests share: a temporary folder per test, and a way to know that a
// thread has gone to sleep inside a blocking call.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace m24test {

// A fresh folder under the system's temporary directory, removed with everything in it
// (made writable again first) when the test ends.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "m24win-test-XXXXXX").string();
        const char* d = mkdtemp(tmpl.data());
        path_ = d ? d : "";
    }
    ~TempDir() {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
        chmod(path_.c_str(), 0755);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The kernel's id of the calling thread.
inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether the thread is asleep in the kernel (state S in its stat line): inside a blocking
// wait, since the tests' threads do nothing else that sleeps.
inline bool Sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Waits until the thread sleeps or `gone` turns true (the call returned without blocking);
// true when it was seen asleep. Bounded only against hangs.
template <class Flag>
bool WaitUntilAsleep(pid_t tid, const Flag& gone) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        if (Sleeping(tid)) return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace m24test
