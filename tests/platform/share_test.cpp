// Share modes between handles: in this process, and against a handle another process holds
// (platform_probe hold), which also shows the restriction ending when that process is killed.
// Built for Windows too (see platform_test.h), with the handles of this process only; the
// other process, other programs' locks and the descriptor limit are the layer's alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform_test.h"
#include "winapi.h"

namespace {

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD sR = FILE_SHARE_READ, sW = FILE_SHARE_WRITE, sD = FILE_SHARE_DELETE;
const std::string kContent = "recorded data";

class Dir {
public:
    Dir() {
        file_ = dir_ / "adc000.dat";
        FILE* f = std::fopen(file_.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(kContent.data(), 1, kContent.size(), f);
            std::fclose(f);
        }
    }
    const std::string& file() const { return file_; }
    std::string Content() const {
        FILE* f = std::fopen(file_.c_str(), "rb");
        if (f == nullptr) return "<missing>";
        char buf[64];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        return std::string(buf, n);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
        return names;
    }

private:
    m24test::TempDir dir_;
    std::string file_;
};

#ifndef _WIN32
// The first handle, held by another process until it is killed.
class Holder {
public:
    Holder(const std::string& path, DWORD access, DWORD share) {
        int out[2];
        if (pipe(out) != 0) return;
        char a[16], s[16];
        std::snprintf(a, sizeof a, "%x", access);
        std::snprintf(s, sizeof s, "%x", share);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(M24_PROBE, M24_PROBE, "hold", path.c_str(), a, s, static_cast<char*>(nullptr));
            _exit(92);
        }
        close(out[1]);
        struct pollfd p{out[0], POLLIN, 0};
        char line[64] = {};
        if (poll(&p, 1, 20000) == 1) {
            ssize_t n = read(out[0], line, sizeof line - 1);
            if (n > 0) line[n] = '\0';
        }
        close(out[0]);
        held_ = std::string(line) == "held\n";
    }
    ~Holder() { Kill(); }
    bool held() const { return held_; }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};
#endif

enum class Second { Open, CreateAlways, Delete };

struct ShareCase {
    const char* name;
    DWORD access1, share1;  // the open handle
    Second second;
    DWORD access2, share2;  // the later open (Open, CreateAlways)
    bool allowed;           // as Windows decides
};

const ShareCase kCases[] = {
    // Reading alongside reading.
    {"readersSharingRead", R, sR, Second::Open, R, sR, true},
    {"readerThenWriter", R, sR, Second::Open, W, sR | sW, false},
    {"readerSharingWriteThenWriter", R, sR | sW, Second::Open, W, sR | sW, true},
    {"laterOpenDeniesReadAlreadyGranted", R, sR | sW, Second::Open, R, sW, false},
    {"exclusiveThenReader", R, 0, Second::Open, R, sR | sW | sD, false},
    // The recorder's data file: written, shared for reading only.
    {"recordingThenReaderSharingRead", W, sR, Second::Open, R, sR, false},
    {"recordingThenReaderSharingWrite", W, sR, Second::Open, R, sR | sW, true},
    {"recordingThenSecondWriter", W, sR, Second::Open, W, sR | sW, false},
    {"recordingThenCreateAlways", W, sR, Second::CreateAlways, W, sR, false},
    {"recordingThenDelete", W, sR, Second::Delete, 0, 0, false},
    {"writersSharingWrite", W, sR | sW, Second::Open, RW, sR | sW, true},
    // Deletion needs FILE_SHARE_DELETE from every handle.
    {"readerSharingDeleteThenDelete", R, sR | sD, Second::Delete, 0, 0, true},
    {"readerSharingAllButDeleteThenDelete", R, sR | sW, Second::Delete, 0, 0, false},
    // Opens without read or write access neither restrict nor are restricted.
    {"attributesOnlyThenWriter", 0, 0, Second::Open, W, 0, true},
    {"exclusiveThenAttributesOnly", RW, 0, Second::Open, 0, 0, true},
};

enum class Where { SameProcess, OtherProcess };

struct ShareRun {
    const ShareCase* c;
    Where where;
};

void PrintTo(const ShareRun& r, std::ostream* os) {
    *os << r.c->name << (r.where == Where::SameProcess ? " (same process)" : " (other process)");
}

std::vector<ShareRun> AllRuns() {
    std::vector<ShareRun> runs;
    for (const ShareCase& c : kCases) {
        runs.push_back({&c, Where::SameProcess});
#ifndef _WIN32
        runs.push_back({&c, Where::OtherProcess});
#endif
    }
    return runs;
}

// The second operation; on success the handle it opened is closed again.
bool Attempt(const ShareCase& c, const std::string& path, DWORD* error) {
    SetLastError(0);
    if (c.second == Second::Delete) {
        BOOL ok = DeleteFileA(path.c_str());
        *error = GetLastError();
        return ok != FALSE;
    }
    HANDLE h = CreateFileA(path.c_str(), c.access2, c.share2, nullptr,
                           c.second == Second::CreateAlways ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
    *error = GetLastError();
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

class ShareModes : public ::testing::TestWithParam<ShareRun> {};

TEST_P(ShareModes, SecondOperationAsWindowsDecides) {
    const ShareCase& c = *GetParam().c;
    Dir dir;
    HANDLE first = INVALID_HANDLE_VALUE;
#ifndef _WIN32
    std::unique_ptr<Holder> holder;  // the other process's handle: the layer's case alone
    if (GetParam().where == Where::OtherProcess) {
        holder = std::make_unique<Holder>(dir.file(), c.access1, c.share1);
        ASSERT_TRUE(holder->held());
    }
#endif
    if (GetParam().where == Where::SameProcess) {
        first = CreateFileA(dir.file().c_str(), c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
    }
    DWORD error = 0;
    bool ok = Attempt(c, dir.file(), &error);
    EXPECT_EQ(ok, c.allowed);
    if (!c.allowed) {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // The restriction ends with the handle: closed here, or its process killed.
        if (first != INVALID_HANDLE_VALUE) {
            ASSERT_TRUE(CloseHandle(first));
            first = INVALID_HANDLE_VALUE;
        }
#ifndef _WIN32
        if (holder) holder->Kill();
#endif
        // The refused operation neither truncated nor removed the file. (Read once the
        // handle is gone: on Windows the reading is subject to its share mode as well.)
        EXPECT_EQ(dir.Content(), kContent);
        EXPECT_TRUE(Attempt(c, dir.file(), &error)) << error;
    }
    if (first != INVALID_HANDLE_VALUE) CloseHandle(first);
#ifndef _WIN32
    holder.reset();
#endif
    // Nothing is left behind next to the file.
    std::vector<std::string> names = dir.Names();
    EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"adc000.dat"}) << names.size();
}

INSTANTIATE_TEST_SUITE_P(Table, ShareModes, ::testing::ValuesIn(AllRuns()),
                         [](const ::testing::TestParamInfo<ShareRun>& i) {
                             return std::string(i.param.where == Where::SameProcess ? "Same_" : "Other_") + i.param.c->name;
                         });

TEST(CrtShare, OpenSharesReadingAndWritingNotDeletion) {
    Dir dir;
    int fd = _open(dir.file().c_str(), _O_RDONLY | O_BINARY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(DeleteFileA(dir.file().c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HANDLE writer = CreateFileA(dir.file().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    HANDLE exclusive = CreateFileA(dir.file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(exclusive, INVALID_HANDLE_VALUE);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_TRUE(DeleteFileA(dir.file().c_str()));
}

TEST(CrtShare, OpenRefusedLeavesTheFileAndSaysEacces) {
    Dir dir;
    HANDLE h = CreateFileA(dir.file().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    errno = 0;
    EXPECT_LT(_open(dir.file().c_str(), O_WRONLY | O_TRUNC), 0);  // the handle does not share writing
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(dir.Content(), kContent);
    int reader = _open(dir.file().c_str(), _O_RDONLY);  // reading it does
    EXPECT_GE(reader, 0);
    if (reader >= 0) _close(reader);
    CloseHandle(h);
    // A write-only _open restricts like any other until _close.
    int fd = _open(dir.file().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dir.Content(), "");
    EXPECT_EQ(CreateFileA(dir.file().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(_close(fd), 0);
    h = CreateFileA(dir.file().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST(DeviceShare, DevicesAreNeitherRestrictedNorTruncated) {
#ifdef _WIN32
    const char* null = "NUL";
#else
    const char* null = "/dev/null";
#endif
    HANDLE a = CreateFileA(null, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE b = CreateFileA(null, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    EXPECT_NE(b, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(b);
    CloseHandle(a);
}

#ifndef _WIN32
// ---- locks of other programs ----

// A plain POSIX lock over the whole file (as lockf or fcntl take it), held by another
// process that does not use the layer, until it is killed.
class ForeignLock {
public:
    ForeignLock(const std::string& path, short type) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(out[0]);
            int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
            struct flock fl {};
            fl.l_type = type;
            fl.l_whence = SEEK_SET;  // from 0, length 0: to the end of any file
            if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
            if (write(out[1], "L", 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(out[1]);
        struct pollfd p{out[0], POLLIN, 0};
        char c = 0;
        locked_ = poll(&p, 1, 20000) == 1 && read(out[0], &c, 1) == 1 && c == 'L';
        close(out[0]);
    }
    ~ForeignLock() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

TEST(ForeignLocks, AreNoShareConflict) {
    for (short type : {F_RDLCK, F_WRLCK}) {
        SCOPED_TRACE(type == F_RDLCK ? "shared lock" : "exclusive lock");
        Dir dir;
        ForeignLock lock(dir.file(), type);
        ASSERT_TRUE(lock.locked());
        for (DWORD access : {R, W, RW}) {
            for (DWORD disposition : {static_cast<DWORD>(OPEN_EXISTING), static_cast<DWORD>(OPEN_ALWAYS)}) {
                HANDLE h = CreateFileA(dir.file().c_str(), access, 0, nullptr, disposition, 0, nullptr);
                EXPECT_NE(h, INVALID_HANDLE_VALUE) << access << " error " << GetLastError();
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            }
        }
        int fd = _open(dir.file().c_str(), _O_RDONLY);
        EXPECT_GE(fd, 0);
        if (fd >= 0) _close(fd);
        EXPECT_TRUE(DeleteFileA(dir.file().c_str())) << GetLastError();
    }
}

TEST(ForeignLocks, DoNotHideTheClaimsOfOtherHandles) {
    // The foreign lock comes first: asked for a conflicting lock, the kernel names it, and
    // the claims of the handles behind it must still be found.
    Dir dir;
    ForeignLock lock(dir.file(), F_RDLCK);
    ASSERT_TRUE(lock.locked());
    Holder recording(dir.file(), W, sR);  // another process records into the file
    ASSERT_TRUE(recording.held());
    HANDLE local = CreateFileA(dir.file().c_str(), R, sR | sW, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(local, INVALID_HANDLE_VALUE) << GetLastError();  // and this process reads it
    DWORD error = 0;
    const ShareCase refused[] = {
        {"secondWriter", W, sR, Second::Open, W, sR | sW, false},
        {"readerDenyingWrite", W, sR, Second::Open, R, sR, false},
        {"createAlways", W, sR, Second::CreateAlways, W, sR | sW, false},
        {"delete", W, sR, Second::Delete, 0, 0, false},
    };
    for (const ShareCase& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Attempt(c, dir.file(), &error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_EQ(dir.Content(), kContent);
    const ShareCase reader{"reader", W, sR, Second::Open, R, sR | sW, true};
    EXPECT_TRUE(Attempt(reader, dir.file(), &error)) << error;
    // The local handle (in this process) denies deletion too, once the other one is gone.
    recording.Kill();
    EXPECT_FALSE(DeleteFileA(dir.file().c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(local);
    EXPECT_TRUE(DeleteFileA(dir.file().c_str())) << GetLastError();
}

// ---- no descriptor left for the claim ----

// Leaves exactly `free` descriptors free below the limit until destroyed.
class FewDescriptors {
public:
    explicit FewDescriptors(int free) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // The lowest free descriptor; every one below it is in use.
        int lowest = dup(0);
        if (lowest < 0) return;
        close(lowest);
        struct rlimit few = saved_;
        few.rlim_cur = static_cast<rlim_t>(lowest + free);
        ok_ = setrlimit(RLIMIT_NOFILE, &few) == 0;
    }
    ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    struct rlimit saved_ {};
    bool ok_ = false;
};

TEST(NoDescriptorForTheClaim, OpenAndDeletionFailInsteadOfGoingUnrestricted) {
    Dir dir;
    // A write-only handle needs a second descriptor for its claim.
    {
        FewDescriptors one(1);
        ASSERT_TRUE(one.ok());
        SetLastError(0);
        HANDLE h = CreateFileA(dir.file().c_str(), W, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
        errno = 0;
        int fd = _open(dir.file().c_str(), O_WRONLY);
        if (fd >= 0) _close(fd);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, EMFILE);
    }
    EXPECT_EQ(dir.Content(), kContent);
    // With descriptors again the same open succeeds and restricts another process.
    HANDLE h = CreateFileA(dir.file().c_str(), W, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    Holder other(dir.file(), W, sR | sW | sD);
    EXPECT_FALSE(other.held());
    // A deletion that cannot look at the claims does not remove the file.
    {
        FewDescriptors none(0);
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(DeleteFileA(dir.file().c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
    }
    EXPECT_EQ(dir.Content(), kContent);
    CloseHandle(h);
}

TEST(NoDescriptorForTheClaim, RemovesTheFileTheOpenMadeAndOnlyThat) {
    // A write-only handle needs a second descriptor for its claim: with one left, the open
    // makes the file, then its claim fails. What it made goes again; a file that was there
    // stays as it was.
    Dir dir;
    const std::string fresh = dir.file().substr(0, dir.file().rfind('/')) + "/adc001.dat";
    for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS}) {
        SCOPED_TRACE(disposition);
        HANDLE h;
        DWORD error;
        {
            FewDescriptors one(1);
            ASSERT_TRUE(one.ok());
            h = CreateFileA(fresh.c_str(), W, sR, nullptr, disposition, 0, nullptr);
            error = GetLastError();
        }
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"adc000.dat"});
    }
    for (DWORD disposition : {CREATE_ALWAYS, OPEN_ALWAYS}) {
        SCOPED_TRACE(disposition);
        {
            HANDLE h;
            {
                FewDescriptors one(1);
                ASSERT_TRUE(one.ok());
                h = CreateFileA(dir.file().c_str(), W, sR, nullptr, disposition, 0, nullptr);
            }
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        }
        EXPECT_EQ(dir.Content(), kContent);
        // Refused by another process's handle.
        Holder recording(dir.file(), W, sR);
        ASSERT_TRUE(recording.held());
        HANDLE h = CreateFileA(dir.file().c_str(), W, sR | sW, nullptr, disposition, 0, nullptr);
        DWORD error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(dir.Content(), kContent);
    }
}

TEST(NoDescriptorForTheClaim, NorToLookBehindAForeignLock) {
    // Behind a foreign lock the claims are read from the kernel's lock list, which takes a
    // descriptor: without one the open cannot tell, and fails.
    Dir dir;
    ForeignLock lock(dir.file(), F_RDLCK);
    ASSERT_TRUE(lock.locked());
    Holder recording(dir.file(), W, sR);
    ASSERT_TRUE(recording.held());
    {
        FewDescriptors one(1);
        ASSERT_TRUE(one.ok());
        HANDLE h = CreateFileA(dir.file().c_str(), RW, sR | sW, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
        EXPECT_FALSE(DeleteFileA(dir.file().c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
    }
    EXPECT_EQ(dir.Content(), kContent);
}
#endif

}  // namespace
