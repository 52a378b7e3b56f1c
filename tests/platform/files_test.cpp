// Files, directory search and the C runtime's low-level calls.
#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform_test.h"
#include "winapi.h"

namespace {

using m24test::TempDir;

void Touch(const std::string& path, size_t size = 0) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    std::string data(size, 'x');
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(size), &n, nullptr));
    CloseHandle(h);
}

TEST(Files, CreateWriteReadDelete) {
    TempDir dir;
    std::string path = dir / "data.bin";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<char> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    ASSERT_TRUE(CloseHandle(h));

    h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<char> back(data.size());
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(back, data);
    ASSERT_TRUE(ReadFile(h, back.data(), 10, &n, nullptr));  // end of file: TRUE, 0 bytes
    EXPECT_EQ(n, 0u);
    // An OVERLAPPED gives the offset; the request completes at once.
    OVERLAPPED ov{};
    ov.Offset = 10;
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char four[4];
    ASSERT_TRUE(ReadFile(h, four, 4, &n, &ov));
    EXPECT_EQ(std::memcmp(four, &data[10], 4), 0);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(n, 4u);
    CloseHandle(ov.hEvent);
    ASSERT_TRUE(CloseHandle(h));

    EXPECT_EQ(GetFileAttributesA(path.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

struct OpenCase {
    const char* name;
    bool exists;
    DWORD access;
    DWORD disposition;
    bool ok;
    DWORD error;      // GetLastError after the call
    long sizeAfter;   // file size afterwards, -1 = no file
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class Dispositions : public ::testing::TestWithParam<OpenCase> {};

TEST_P(Dispositions, OpenOrCreateAsWindowsDoes) {
    const OpenCase& c = GetParam();
    TempDir dir;
    std::string path = dir / "f.dat";
    if (c.exists) Touch(path, 5);
    SetLastError(12345);
    HANDLE h = CreateFileA(path.c_str(), c.access, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    struct stat st;
    long size = stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    EXPECT_EQ(size, c.sizeAfter);
}

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
INSTANTIATE_TEST_SUITE_P(
    Table, Dispositions,
    ::testing::Values(OpenCase{"createNewFresh", false, RW, CREATE_NEW, true, ERROR_SUCCESS, 0},
                      OpenCase{"createNewExisting", true, RW, CREATE_NEW, false, ERROR_FILE_EXISTS, 5},
                      OpenCase{"createAlwaysFresh", false, RW, CREATE_ALWAYS, true, ERROR_SUCCESS, 0},
                      OpenCase{"createAlwaysExisting", true, RW, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, 0},
                      OpenCase{"openExistingMissing", false, GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
                      OpenCase{"openExisting", true, GENERIC_READ, OPEN_EXISTING, true, ERROR_SUCCESS, 5},
                      OpenCase{"openAlwaysFresh", false, RW, OPEN_ALWAYS, true, ERROR_SUCCESS, 0},
                      OpenCase{"openAlwaysExisting", true, RW, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 5},
                      OpenCase{"truncateExisting", true, GENERIC_WRITE, TRUNCATE_EXISTING, true, ERROR_SUCCESS, 0},
                      OpenCase{"truncateMissing", false, GENERIC_WRITE, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, -1}),
    [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

TEST(Files, MissingDirectoryIsPathNotFoundAndBackslashesAreSeparators) {
    TempDir dir;
    SetLastError(0);
    EXPECT_EQ(CreateFileA((dir / "nodir/x.dat").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    std::string win = dir.path() + "\\win.dat";
    HANDLE h = CreateFileA(win.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA((dir / "win.dat").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
}

TEST(Files, Attributes) {
    TempDir dir;
    std::string file = dir / "ro.dat";
    Touch(file, 1);
    chmod(file.c_str(), 0444);
    mkdir((dir / "sub").c_str(), 0755);
    struct Case {
        std::string path;
        DWORD expected;
    } cases[] = {
        {dir / "sub", FILE_ATTRIBUTE_DIRECTORY},
        {file, FILE_ATTRIBUTE_READONLY},
        {dir / "missing", INVALID_FILE_ATTRIBUTES},
    };
    for (const Case& c : cases) EXPECT_EQ(GetFileAttributesA(c.path.c_str()), c.expected) << c.path;
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesA((dir / "missing/deeper").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA((dir / "sub").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Runs body in a child process (as an unprivileged user when the tests run as root, so
// that permissions apply) and returns its exit status.
template <class F>
int InChild(F body, bool dropPrivileges) {
    pid_t pid = fork();
    if (pid == 0) {
        if (dropPrivileges && geteuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(Files, ReadOnlyDirectoryDeniesCreation) {
    TempDir dir;
    std::string ro = dir / "locked";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    std::string target = ro + "/new.dat";
    int rc = InChild(
        [&] {
            HANDLE h = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) return 1;
            return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
        },
        true);
    EXPECT_EQ(rc, 0) << "1: created anyway, 2: another error, 90: could not drop privileges";
}

TEST(Files, DiskFullReportsErrorAndBytesWritten) {
    // /dev/full: every write fails with ENOSPC.
    HANDLE h = CreateFileA("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[64] = {};
    DWORD n = 99;
    EXPECT_FALSE(WriteFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
    // A file-size limit: the first part is written, the rest fails (EFBIG), the count is kept.
    TempDir dir;
    std::string path = dir / "big.dat";
    int rc = InChild(
        [&] {
            // A coverage build writes its counters at exit like any file: cut short by the limit,
            // they would spoil the counts of every later run. So this child writes them to a
            // scratch folder that no report reads (named by the coverage test preset).
            if (const char* scratch = getenv("M24_COVERAGE_SCRATCH")) {
                setenv("GCOV_PREFIX", (std::string(scratch) + "/" + std::to_string(getpid())).c_str(), 1);
                setenv("GCOV_ERROR_FILE", "/dev/null", 1);
            }
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {1000, 1000};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
            HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (f == INVALID_HANDLE_VALUE) return 4;
            static char data[4096];
            DWORD written = 0;
            if (WriteFile(f, data, sizeof data, &written, nullptr)) return 1;
            if (GetLastError() != ERROR_DISK_FULL) return 2;
            return written == 1000 ? 0 : 5;
        },
        false);
    EXPECT_EQ(rc, 0);
}

TEST(Files, RuntimeLowLevelCalls) {
    TempDir dir;
    std::string path = dir / "crt.bin";
    Touch(path, 10);
    int fd = _open(path.c_str(), _O_RDONLY | O_BINARY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_lseek(fd, 0, SEEK_END), 10);
    EXPECT_EQ(_lseek(fd, 4, SEEK_SET), 4);
    char buf[16];
    EXPECT_EQ(_read(fd, buf, sizeof buf), 6);
    EXPECT_EQ(_read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_LT(_open((dir / "none").c_str(), _O_RDONLY), 0);
    errno = 0;
    EXPECT_LT(_open(dir.path().c_str(), _O_RDONLY), 0);  // a directory is not a file here either
    EXPECT_EQ(errno, EACCES);
}

// ---- directory search ----

struct FindCase {
    const char* pattern;
    std::vector<std::string> expected;  // sorted names
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.pattern; }

class FindPatterns : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindPatterns, MatchesLikeWindows) {
    const FindCase& c = GetParam();
    TempDir dir;
    for (const char* n : {"adc001.dat", "ADC7.DAT", "adc001.dat.bak", "xadc1.dat", "adc.dat", "adc12.txt", "a.b",
                          "noext", "readme.TXT"}) {
        Touch(dir / n, std::strlen(n));
    }
    mkdir((dir / "adcdir.dat").c_str(), 0755);
    std::string pattern = dir / c.pattern;
    WIN32_FIND_DATAA fd;
    SetLastError(0);
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    std::vector<std::string> got;
    if (h == INVALID_HANDLE_VALUE) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    } else {
        do {
            std::string name = fd.cFileName;
            if (name == "." || name == "..") continue;
            got.push_back(name);
            if (name == "adcdir.dat") {
                EXPECT_EQ(fd.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
            } else {
                EXPECT_EQ(fd.nFileSizeLow, name.size()) << name;
                EXPECT_EQ(fd.nFileSizeHigh, 0u);
                EXPECT_EQ(fd.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
            }
        } while (FindNextFileA(h, &fd));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_FALSE(FindNextFileA(h, &fd));
        EXPECT_TRUE(FindClose(h));
        EXPECT_FALSE(FindClose(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindPatterns,
    ::testing::Values(
        FindCase{"adc*.dat", {"ADC7.DAT", "adc.dat", "adc001.dat", "adcdir.dat"}},
        FindCase{"ADC???.DAT", {"ADC7.DAT", "adc.dat", "adc001.dat", "adcdir.dat"}},
        FindCase{"adc?.dat", {"ADC7.DAT", "adc.dat"}},
        FindCase{"adc?1.dat", {}},
        FindCase{"x?dc1.dat", {"xadc1.dat"}},
        FindCase{"adc001.dat?", {"adc001.dat"}},
        FindCase{"*.txt", {"adc12.txt", "readme.TXT"}},
        FindCase{"*.bak", {"adc001.dat.bak"}},
        FindCase{"*adc*", {"ADC7.DAT", "adc.dat", "adc001.dat", "adc001.dat.bak", "adc12.txt", "adcdir.dat", "xadc1.dat"}},
        FindCase{"noext", {"noext"}},
        FindCase{"NOEXT", {"noext"}},
        FindCase{"*.*", {"ADC7.DAT", "a.b", "adc.dat", "adc001.dat", "adc001.dat.bak", "adc12.txt", "adcdir.dat",
                         "noext", "readme.TXT", "xadc1.dat"}},
        FindCase{"?.?", {"a.b"}},
        FindCase{"zzz*", {}},
        FindCase{"adc001.da", {}}));

TEST(Find, MissingDirectoryAndBadHandles) {
    WIN32_FIND_DATAA fd;
    SetLastError(0);
    EXPECT_EQ(FindFirstFileA("/nonexistent-m24/dir/*.dat", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(FindNextFileA(e, &fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindClose(e));
    EXPECT_TRUE(CloseHandle(e));
}

TEST(Find, DotEntriesComeWithStarAsOnWindows) {
    TempDir dir;
    Touch(dir / "one", 0);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir / "*").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::set<std::string> names;
    do names.insert(fd.cFileName);
    while (FindNextFileA(h, &fd));
    FindClose(h);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "one"}));
}

}  // namespace
