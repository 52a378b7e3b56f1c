// Version information embedded with m24_embed_version and read back by file name. Built for
// Windows too (see platform_test.h), where m24_embed_version makes a version resource.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "platform_test.h"
#include "winapi.h"

namespace {

// The files: the probe program (version 1.2.3.4), the test program itself (7.0.65535.12) and
// a module without version information. (On Windows that module has other resources:
// Windows says ERROR_RESOURCE_TYPE_NOT_FOUND for a module with resources but no version, as
// the layer does for a file without version information, and ERROR_RESOURCE_DATA_NOT_FOUND
// for a module without any resources, which files on POSIX cannot tell apart.)
#ifdef _WIN32
std::string Self() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
}
std::string BesideSelf(const char* name) {
    const std::string self = Self();
    return self.substr(0, self.find_last_of("\\/") + 1) + name;
}
std::string Probe() { return BesideSelf("platform_probe.exe"); }
std::string NoVersion() { return BesideSelf("m24_dltest.dll"); }
#else
std::string Self() { return "/proc/self/exe"; }
std::string Probe() { return M24_PROBE; }
std::string NoVersion() { return M24WIN_LIB; }
#endif

// Reads version resources back through the Windows version calls and compares them with the values
// expected for two programs. A block is fetched by asking for its size, then for its contents, and
// is then queried by key; pointers returned by a query are used only while the block is alive.
// Further tests let a child program report its own version and check the errors for files that
// have none or do not exist.
std::vector<char> ReadBlock(const char* path) {
    // A nonzero start value shows that the size call really writes zero to the handle.
    DWORD handle = 123;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    EXPECT_EQ(handle, 0u);
    // An empty block tells the caller that there is no version; callers must check for it before
    // querying.
    if (size == 0) return {};
    std::vector<char> block(size);
    EXPECT_TRUE(GetFileVersionInfoA(path, handle, size, block.data()));
    return block;
}

std::string QueryString(const std::vector<char>& block, const char* key) {
    LPVOID p = nullptr;
    UINT len = 0;
    // The marker lets a missing key be compared like an ordinary string value.
    if (!VerQueryValueA(block.data(), key, &p, &len)) return "<none>";
    const char* s = static_cast<const char*>(p);
    EXPECT_EQ(len, std::strlen(s) + 1);
    return s;
}

struct VersionCase {
    const char* name;
    std::string (*path)();
    DWORD ms, ls;
    const char* description;
    const char* original;
    const char* fileVersion;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class EmbeddedVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(EmbeddedVersion, ReadBackByFileName) {
    const VersionCase& c = GetParam();
    std::vector<char> block = ReadBlock(c.path().c_str());
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&info), &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info->dwFileVersionMS, c.ms);
    EXPECT_EQ(info->dwFileVersionLS, c.ls);
    EXPECT_EQ(info->dwProductVersionMS, c.ms);
    EXPECT_EQ(info->dwProductVersionLS, c.ls);
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040904b0\\FileDescription"), c.description);
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040904B0\\OriginalFilename"), c.original);
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040904b0\\FileVersion"), c.fileVersion);
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040904b0\\CompanyName"), "<none>");
    DWORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &len));
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(*translation & 0xFFFF, 0x0409u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmbeddedVersion,
    ::testing::Values(VersionCase{"positionalArguments", Probe, 0x00010002, 0x00030004,
                                  "Platform probe \"child\" program", "platform_probe.exe", "1.2.3.4"},
                      VersionCase{"keywordArguments", Self, 0x00070000, 0xFFFF000C,
                                  "Platform layer tests", "platform_tests.exe", "7.0.65535.12"}),
    [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

#ifndef _WIN32
TEST(Version, AProgramReadsItsOwnVersion) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(M24_PROBE, M24_PROBE, "version", static_cast<char*>(nullptr));
        _exit(92);
    }
    close(out[1]);
    std::string text;
    char buf[128];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(text, "1.2.3.4\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

TEST(Version, FilesWithoutVersionOrMissing) {
    m24test::TempDir dir;
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {{NoVersion(), ERROR_RESOURCE_TYPE_NOT_FOUND},
                 {dir / "nodir/file.exe", ERROR_PATH_NOT_FOUND},
                 {dir / "file.exe", ERROR_FILE_NOT_FOUND}};
    for (const Case& c : cases) {
        SetLastError(0);
        DWORD h = 0;
        EXPECT_EQ(GetFileVersionInfoSizeA(c.path.c_str(), &h), 0u) << c.path;
        // Wine says ERROR_RESOURCE_DATA_NOT_FOUND for every file without version
        // information, also for a module that has other resources, where Windows reports
        // what its resource lookup found (ERROR_RESOURCE_TYPE_NOT_FOUND).
        const DWORD expected = m24test::UnderWine() && c.error == ERROR_RESOURCE_TYPE_NOT_FOUND
                                   ? static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND)
                                   : c.error;
        EXPECT_EQ(GetLastError(), expected) << c.path;
        char block[16];
        EXPECT_FALSE(GetFileVersionInfoA(c.path.c_str(), 0, sizeof block, block)) << c.path;
    }
    // A block that is no version information has no values.
    char garbage[2048] = {};
    LPVOID p = nullptr;
    UINT len = 12345;
    if (m24test::UnderWine()) {
        // Wine takes any block for version information (it checks neither the block's key
        // nor its size) and finds the root's value, of length 0; Windows documents zero for
        // a resource that is not valid, as the layer says.
        if (VerQueryValueA(garbage, "\\", &p, &len)) {
            EXPECT_EQ(len, 0u);
        }
    } else {
        EXPECT_FALSE(VerQueryValueA(garbage, "\\", &p, &len));
    }
}

}  // namespace
