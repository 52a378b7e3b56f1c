// Files, directory search and the C runtime's low-level calls. Built for Windows too (see
// platform_test.h); the tests that need POSIX (other users, file-size limits, /dev/full)
// are the layer's alone.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform_test.h"
#include "winapi.h"

namespace {

using m24test::TempDir;

// What GetFileAttributesA and the directory search say of a plain file: Windows' file
// systems mark every file they create or write for backup (FILE_ATTRIBUTE_ARCHIVE), so a
// plain file reads FILE_ATTRIBUTE_ARCHIVE there and never FILE_ATTRIBUTE_NORMAL (which is
// given only when no other attribute is set); the layer says the same.
constexpr DWORD kPlainFile = FILE_ATTRIBUTE_ARCHIVE;

// Size of a file, -1 when there is none.
long SizeOf(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long>(size);
}

void MakeReadOnly(const std::string& path) {
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// Creates the file, or empties an existing one, and fills it with size bytes of 'x'. The ASSERT
// macros return only from this helper, so after a failure here the calling test still carries on
// with its next line.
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

    EXPECT_EQ(GetFileAttributesA(path.c_str()), kPlainFile);
    ASSERT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// One row of the table: the state before the call, the arguments, and the outcome expected. An
// existing file starts with 5 bytes, so sizeAfter tells contents kept (5) from a new or emptied
// file (0) and from no file at all (-1).
struct OpenCase {
    const char* name;
    bool exists;
    DWORD access;
    DWORD disposition;
    bool ok;
    DWORD error;      // GetLastError after the call
    long sizeAfter;   // file size afterwards, -1 = no file
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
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
    EXPECT_EQ(SizeOf(path), c.sizeAfter);
}

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
// The two ALWAYS dispositions both succeed on an existing file and both report
// ERROR_ALREADY_EXISTS; only the size separates them. From 5 bytes, CREATE_ALWAYS leaves 0 and
// OPEN_ALWAYS leaves 5. The function at the end turns the case name into the test name, so names
// must be unique and made of letters and digits.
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
    EXPECT_EQ(GetFileAttributesA((dir / "win.dat").c_str()), kPlainFile);
}

TEST(Files, Attributes) {
    TempDir dir;
    std::string file = dir / "ro.dat";
    Touch(file, 1);
    MakeReadOnly(file);
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string path;
        DWORD expected;
    } cases[] = {
        {dir / "sub", FILE_ATTRIBUTE_DIRECTORY},
        {file, FILE_ATTRIBUTE_READONLY | kPlainFile},
        {dir / "missing", INVALID_FILE_ATTRIBUTES},
    };
    for (const Case& c : cases) EXPECT_EQ(GetFileAttributesA(c.path.c_str()), c.expected) << c.path;
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesA((dir / "missing/deeper").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA((dir / "sub").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

#ifndef _WIN32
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
    // The child running as another user must be able to pass through the parent directory.
    // Otherwise access would be denied there, and the test would succeed without ever reaching the
    // read-only one.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    std::string target = ro + "/new.dat";
    // Root ignores the permission bits of directories, hence the request to drop privileges.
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
#endif

TEST(Files, RuntimeLowLevelCalls) {
    TempDir dir;
    std::string path = dir / "crt.bin";
    Touch(path, 10);
    int fd = _open(path.c_str(), _O_RDONLY | O_BINARY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_lseek(fd, 0, SEEK_END), 10);
    // From offset 4 of 10 bytes, the read of up to 16 returns the remaining 6, and the next one
    // returns 0 for end of file.
    EXPECT_EQ(_lseek(fd, 4, SEEK_SET), 4);
    char buf[16];
    EXPECT_EQ(_read(fd, buf, sizeof buf), 6);
    EXPECT_EQ(_read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_LT(_open((dir / "none").c_str(), _O_RDONLY), 0);
    // POSIX open accepts a directory for reading, so _open needs a check of its own to refuse it.
    // Clearing errno makes sure that EACCES comes from this call.
    errno = 0;
    EXPECT_LT(_open(dir.path().c_str(), _O_RDONLY), 0);  // a directory is not a file here either
    EXPECT_EQ(errno, EACCES);
}

// SetFilePointer moves by a 32-bit distance, or a 64-bit one with its high half, and gives
// the new position (its high half back through the same argument); SetEndOfFile cuts or
// extends the file at the position.
TEST(Files, SetFilePointerMovesAndSetEndOfFileEndsTheFileThere) {
    TempDir dir;
    const std::string path = dir / "torn.dat";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    constexpr bool kLow = false, kHigh = true;
    struct Move {
        LONG distance;
        bool withHigh;
        LONG high;  // with withHigh: the distance's high half, and the position's afterwards
        DWORD method;
        DWORD position;
        LONG highAfter;
    } moves[] = {
        {4, kLow, 0, FILE_BEGIN, 4, 0},
        {-2, kLow, 0, FILE_CURRENT, 2, 0},
        {0, kLow, 0, FILE_END, 10, 0},
        {-3, kLow, 0, FILE_END, 7, 0},
        {-1, kHigh, -1, FILE_CURRENT, 6, 0},         // -1 in 64 bits
        {5, kHigh, 1, FILE_BEGIN, 5, 1},             // 4 GiB + 5, past the end
        {0, kHigh, -1, FILE_CURRENT, 5, 0},          // back by 4 GiB
        {3, kLow, 0, FILE_CURRENT, 8, 0},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(std::to_string(m.distance) + (m.withHigh ? " high " + std::to_string(m.high) : "") + " from " +
                     std::to_string(m.method));
        LONG high = m.high;
        EXPECT_EQ(SetFilePointer(h, m.distance, m.withHigh ? &high : nullptr, m.method), m.position);
        if (m.withHigh) {
            EXPECT_EQ(high, m.highAfter);
        }
    }
    char c = 0;
    ASSERT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(c, '8');
    // Before the start: refused, the position stays.
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 9u);
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Cut at 7, then extended to 12 with zeros.
    ASSERT_EQ(SetFilePointer(h, 7, nullptr, FILE_BEGIN), 7u);
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 7u);
    ASSERT_EQ(SetFilePointer(h, 12, nullptr, FILE_BEGIN), 12u);
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    char back[16] = {};
    ASSERT_TRUE(ReadFile(h, back, sizeof back, &n, nullptr));
    EXPECT_EQ(std::string(back, n), std::string("0123456\0\0\0\0\0", 12));
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(SizeOf(path), 12);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(e, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_FALSE(SetEndOfFile(e));
    CloseHandle(e);
}

// The runtime's 64-bit seek and the kind and size of an open file.
TEST(Files, RuntimeSeeksPastFourGiBAndTellsTheKindOfFile) {
    TempDir dir;
    const std::string path = dir / "data.wav";
    Touch(path, 10);
    int fd = _open(path.c_str(), _O_RDONLY | O_BINARY);
    ASSERT_GE(fd, 0);
    struct _stati64 st {};
    ASSERT_EQ(_fstati64(fd, &st), 0);
    EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFREG);
    EXPECT_EQ(st.st_size, 10);
    const long long beyond = 5LL << 30;  // past 4 GiB
    EXPECT_EQ(_lseeki64(fd, beyond, SEEK_SET), beyond);
    EXPECT_EQ(_lseeki64(fd, 0, SEEK_CUR), beyond);
    EXPECT_EQ(_lseeki64(fd, -3, SEEK_END), 7);
    errno = 0;
    EXPECT_EQ(_lseeki64(fd, -20, SEEK_END), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_lseeki64(fd, 0, SEEK_CUR), 7);
    EXPECT_EQ(_close(fd), 0);
#ifdef _WIN32
    const char* null = "NUL";
#else
    const char* null = "/dev/null";
#endif
    fd = _open(null, _O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(_fstati64(fd, &st), 0);
    EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFCHR);
    _close(fd);
    int pipeFds[2];
#ifdef _WIN32
    ASSERT_EQ(_pipe(pipeFds, 256, _O_BINARY), 0);
#else
    ASSERT_EQ(pipe(pipeFds), 0);
#endif
    ASSERT_EQ(_fstati64(pipeFds[0], &st), 0);
    EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFIFO);
    _close(pipeFds[0]);
    _close(pipeFds[1]);
}

// ---- directory search ----

struct FindCase {
    const char* pattern;
    std::vector<std::string> expected;  // sorted names
    // Where Wine differs: Windows lets a run of '?' before a '.' or at the pattern's end
    // match fewer characters too (as the command prompt's "dir adc?.dat" lists adc.dat);
    // Wine matches each '?' with exactly one character. What Wine finds instead:
    bool wineDiffers = false;
    std::vector<std::string> underWine = {};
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
    std::filesystem::create_directory(dir / "adcdir.dat");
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
                EXPECT_EQ(fd.dwFileAttributes, kPlainFile) << name;
            }
        } while (FindNextFileA(h, &fd));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_FALSE(FindNextFileA(h, &fd));
        EXPECT_TRUE(FindClose(h));
#ifndef _WIN32
        // A closed search is refused. (On Windows a search handle is the address of the
        // search's memory, not a kernel handle: using a closed one is undefined there, and
        // Wine's FindClose says TRUE again.)
        EXPECT_FALSE(FindClose(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
#endif
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.wineDiffers && m24test::UnderWine() ? c.underWine : c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindPatterns,
    ::testing::Values(
        FindCase{"adc*.dat", {"ADC7.DAT", "adc.dat", "adc001.dat", "adcdir.dat"}},
        FindCase{"ADC???.DAT", {"ADC7.DAT", "adc.dat", "adc001.dat", "adcdir.dat"}, true, {"adc001.dat", "adcdir.dat"}},
        FindCase{"adc?.dat", {"ADC7.DAT", "adc.dat"}, true, {"ADC7.DAT"}},
        FindCase{"adc?1.dat", {}},
        FindCase{"x?dc1.dat", {"xadc1.dat"}},
        FindCase{"adc001.dat?", {"adc001.dat"}, true, {}},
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
#ifndef _WIN32
    // Another kind of handle is refused. (On Windows a search handle is the address of the
    // search's memory: any other value is undefined there, and Wine reads through it and
    // faults.)
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(FindNextFileA(e, &fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindClose(e));
    EXPECT_TRUE(CloseHandle(e));
#endif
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
    // The set makes the order of the entries irrelevant; an empty file is listed like any other.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "one"}));
}

}  // namespace
