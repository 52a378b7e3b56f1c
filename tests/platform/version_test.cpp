// Version information embedded with m24_embed_version and read back by file name.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "winapi.h"

namespace {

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
    const char* path;
    DWORD ms, ls;
    const char* description;
    const char* original;
    const char* fileVersion;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class EmbeddedVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(EmbeddedVersion, ReadBackByFileName) {
    const VersionCase& c = GetParam();
    std::vector<char> block = ReadBlock(c.path);
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    // The key of a single backslash selects the fixed binary part, whose size is checked before
    // its fields are read.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&info), &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info->dwFileVersionMS, c.ms);
    EXPECT_EQ(info->dwFileVersionLS, c.ls);
    EXPECT_EQ(info->dwProductVersionMS, c.ms);
    EXPECT_EQ(info->dwProductVersionLS, c.ls);
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040904b0\\FileDescription"), c.description);
    // The code page is spelled with a capital B here and a small one in the neighbouring lines:
    // keys must match regardless of case.
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040904B0\\OriginalFilename"), c.original);
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040904b0\\FileVersion"), c.fileVersion);
    // A string that was not embedded must be reported as absent, not as empty.
    EXPECT_EQ(QueryString(block, "\\StringFileInfo\\040904b0\\CompanyName"), "<none>");
    DWORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &len));
    // Four bytes are one translation pair; its low word is the language, the same 0409 that begins
    // the string table's name.
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(*translation & 0xFFFF, 0x0409u);
}

// The second case reads the running test program through /proc/self/exe and puts a part at its
// 16-bit maximum: 65535.12 is 0xFFFF000C.
INSTANTIATE_TEST_SUITE_P(
    Table, EmbeddedVersion,
    ::testing::Values(VersionCase{"positionalArguments", M24_PROBE, 0x00010002, 0x00030004,
                                  "Platform probe \"child\" program", "platform_probe.exe", "1.2.3.4"},
                      VersionCase{"keywordArguments", "/proc/self/exe", 0x00070000, 0xFFFF000C,
                                  "Platform layer tests", "platform_tests.exe", "7.0.65535.12"}),
    [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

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
    // The parent must drop its write end, or the loop below would wait for end of file forever.
    close(out[1]);
    std::string text;
    char buf[128];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The comparison includes the newline, so extra output fails too; an exec failure leaves the
    // text empty and the exit code at 92.
    EXPECT_EQ(text, "1.2.3.4\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Version, FilesWithoutVersionOrMissing) {
    // An existing file without a resource, a missing directory and a missing file in an existing
    // directory must each give a different error.
    struct Case {
        const char* path;
        DWORD error;
    } cases[] = {{M24WIN_LIB, ERROR_RESOURCE_TYPE_NOT_FOUND},
                 {"/nonexistent-m24/file.exe", ERROR_PATH_NOT_FOUND},
                 {"/tmp/nonexistent-m24-file.exe", ERROR_FILE_NOT_FOUND}};
    for (const Case& c : cases) {
        // Clears the code left by the previous round, so that a call that sets none cannot pass on
        // a stale value.
        SetLastError(0);
        DWORD h = 0;
        EXPECT_EQ(GetFileVersionInfoSizeA(c.path, &h), 0u) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
        char block[16];
        EXPECT_FALSE(GetFileVersionInfoA(c.path, 0, sizeof block, block)) << c.path;
    }
    // A block of zeros, large enough to hold a header, must be rejected rather than parsed.
    char garbage[2048] = {};
    LPVOID p;
    UINT len;
    EXPECT_FALSE(VerQueryValueA(garbage, "\\", &p, &len));
}

}  // namespace
