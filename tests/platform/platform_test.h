// What the platform tests share: a temporary folder per test, whether the tests run under
// Wine, and (on POSIX) a way to know that a thread has gone to sleep inside a blocking call.
//
// The tests that use only Win32 calls are also built for Windows against the real API and
// run under Wine (tests/win32): the same source checks the layer here and Windows there.
#pragma once

#ifdef _WIN32
#include "winapi.h"
#else
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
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
#ifdef _WIN32
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 1000 && path_.empty(); ++attempt) {
            const std::filesystem::path p = std::filesystem::temp_directory_path() /
                ("m24win-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec)) path_ = p.generic_string();
        }
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "m24win-test-XXXXXX").string();
        const char* d = mkdtemp(tmpl.data());
        path_ = d ? d : "";
#endif
    }
    ~TempDir() {
        std::error_code ec;
        // Folders need write permission for their entries to go; on Windows a read-only
        // file cannot be deleted at all.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Whether this is a Windows build running under Wine (the reference the layer is checked
// against, which deviates from Windows in a few places the tests name).
inline bool UnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

#ifndef _WIN32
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
#endif

}  // namespace m24test
