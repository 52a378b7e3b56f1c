// File sharing: the share mode of CreateFileA (and of the C runtime's _open), between the
// handles of one process and of every process that uses the layer.
//
// Win32 semantics: an open that asks for read or write access fails with
// ERROR_SHARING_VIOLATION when an open handle's share mode does not allow that access
// (no FILE_SHARE_READ / FILE_SHARE_WRITE), or when its own share mode does not allow an
// access an open handle already has. DeleteFileA fails the same way unless every open handle
// has FILE_SHARE_DELETE. An open asking for neither read nor write access neither checks nor
// restricts. A failed open or deletion leaves the file as it was (no truncation, no
// removal). The restriction lasts as long as the handle: it ends at CloseHandle and when the
// process ends, however it ends. An open or deletion that needs a descriptor for its claim
// (or to look at the claims) and finds none free fails with ERROR_TOO_MANY_OPEN_FILES
// rather than go unrestricted.
//
// Here the state lives in open file description locks on bytes far beyond any data: one
// byte per access (read, write, delete) and one per denied access. An open holds shared
// locks on the bytes of its accesses and of what its share mode denies, and looks for a lock
// of another description on the opposite bytes. It takes its own locks before it looks, so
// of two conflicting opens at least one sees the other (both may fail when they race). The
// kernel drops the locks with the last descriptor of the description, SIGKILL included.
// Shared locks need a descriptor open for reading: a write-only open gets a second,
// read-only descriptor on the same file that holds them. Opens by other programs (plain
// POSIX calls) are not governed; neither are devices, pipes, nor a file the caller cannot read.
//
// Only the layer's own claims count: a claim is a shared open file description lock that
// lies within those bytes. A lock some other program holds (lockf, fcntl or an open file
// description lock over the whole file, say) is no share conflict. The kernel names one
// conflicting lock at a time; when that one is not a claim, the list of the system's locks
// (/proc/locks) tells whether a claim sits under it. A foreign exclusive lock over the
// bytes leaves no room for claims: while it lasts, opens go unrestricted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "lock_list.h"

namespace m24win::detail {
namespace {

// Lock bytes, counted down from the largest offset a lock can name.
constexpr off_t kBase = INT64_MAX - 8;
enum : int { kHasRead = 0, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite, kDeniesDelete, kBits };

struct flock Range(short type, int byte, int count = 1) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kBase + byte;
    fl.l_len = count;
    return fl;
}

bool LockByte(int fd, int byte) {
    struct flock fl = Range(F_RDLCK, byte);
    int r;
    do {
        r = fcntl(fd, F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// No descriptor for the claim or for looking at the claims: the open must fail, not go
// unrestricted.
bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Opens one of the kernel's lists; null when it cannot (*noDescriptor: none was free).
FILE* OpenList(const char* path, bool* noDescriptor) {
    FILE* f = fopen(path, "re");
    if (f == nullptr && OutOfDescriptors(errno)) *noDescriptor = true;
    return f;
}

// A claim: a shared open file description lock within the claim bytes (a description's
// adjacent claims read as one lock).
bool IsClaim(bool descriptionLock, bool shared, long long first, long long last) {
    return descriptionLock && shared && first >= kBase && last < kBase + kBits;
}

// The name the kernel's lock lists give fd's file ("major:minor:inode" of the inode the locks
// sit on, which on a layered file system need not be what fstat reports), read from the
// description's own lock lines. Empty when fd holds no lock or the list cannot be read.
std::string LockListName(int fd, bool* noDescriptor) {
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE* f = OpenList(path, noDescriptor);
    if (f == nullptr) return "";
    std::string name;
    char line[256];
    while (name.empty() && fgets(line, sizeof line, f) != nullptr) {
        // lock:\t1: OFDLCK ADVISORY  READ -1 fe:00:1234 9223372036854775800 9223372036854775800
        char kind[16], name_[64];
        if (sscanf(line, "lock: %*d: %15s %*s %*s %*d %63s", kind, name_) == 2) name = name_;
    }
    fclose(f);
    return name;
}

// The system's lock list, page by page as read (see lock_list.h). False when it cannot be read.
bool ReadLockPages(std::vector<LockPage>* pages, bool* noDescriptor) {
    int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (OutOfDescriptors(errno)) *noDescriptor = true;
        return false;
    }
    std::vector<char> buffer(1 << 16);
    std::string partial;
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        LockPage page;
        std::string text = partial + std::string(buffer.data(), static_cast<size_t>(n));
        size_t from = 0;
        for (size_t to; (to = text.find('\n', from)) != std::string::npos; from = to + 1)
            page.push_back(text.substr(from, to - from));
        partial = text.substr(from);
        pages->push_back(std::move(page));
    }
    close(fd);
    return true;
}

// Counts the claims on the byte, one per description, from the system's lock list; -1 when
// the list cannot be read.
int CountClaims(const std::string& name, int byte, bool* noDescriptor) {
    std::vector<LockPage> pages;
    if (!ReadLockPages(&pages, noDescriptor)) return -1;
    const long long at = static_cast<long long>(kBase + byte);
    int count = 0;
    LockLine lock;
    for (const std::string& line : LocksOnce(pages))
        if (ParseLockLine(line, &lock) && lock.file == name && lock.first <= at && at <= lock.last &&
            IsClaim(lock.descriptionLock, lock.shared, lock.first, lock.last))
            ++count;
    return count;
}

enum class Seen { Free, Held, NoDescriptor };

// Whether a description other than fd's holds a claim on the byte. `ownClaim`: fd itself
// holds one there. A lock that is no claim does not count.
Seen OthersHold(int fd, int byte, bool ownClaim) {
    struct flock fl = Range(F_WRLCK, byte);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return Seen::Free;
    // Open file description locks read back with l_pid -1, process locks with their owner.
    if (IsClaim(fl.l_pid == -1, fl.l_type == F_RDLCK, fl.l_start, fl.l_len == 0 ? INT64_MAX : fl.l_start + fl.l_len - 1))
        return Seen::Held;
    // A foreign lock was named; a claim may sit under it.
    bool noDescriptor = false;
    std::string name = LockListName(fd, &noDescriptor);
    const int own = ownClaim ? 1 : 0;
    int claims = name.empty() ? 0 : CountClaims(name, byte, &noDescriptor);
    if (noDescriptor) return Seen::NoDescriptor;
    if (claims <= own) return Seen::Free;
    // A list that changed between its pages in a way the repeat check cannot tell can still
    // show a lock twice: a claim found this way must be seen in two of three reads.
    int seen = 1;
    for (int again = 0; again < 2 && seen < 2; ++again) {
        if (CountClaims(name, byte, &noDescriptor) > own) ++seen;
        if (noDescriptor) return Seen::NoDescriptor;
    }
    return seen >= 2 ? Seen::Held : Seen::Free;
}

void UnlockAll(int fd) {
    struct flock fl = Range(F_UNLCK, 0, kBits);
    (void)fcntl(fd, F_OFD_SETLK, &fl);
}

// Takes the locks of `has` (accesses) and `denies` (bit per access, as kHas*), then looks
// for opposite locks of others: ERROR_SUCCESS when nothing conflicts, else
// ERROR_SHARING_VIOLATION (or ERROR_TOO_MANY_OPEN_FILES when it could not look) and the
// locks are gone again. Shared locks never conflict with ours: one that cannot be taken
// (a foreign exclusive lock, no lock support on this file system, no lock memory) leaves
// the open unrestricted rather than refused.
DWORD Claim(int fd, const bool has[3], const bool denies[3]) {
    for (int a = 0; a < 3; ++a) {
        if ((has[a] && !LockByte(fd, kHasRead + a)) || (denies[a] && !LockByte(fd, kDeniesRead + a))) {
            UnlockAll(fd);
            return ERROR_SUCCESS;
        }
    }
    for (int a = 0; a < 3; ++a) {
        for (int side = 0; side < 2; ++side) {
            const bool wanted = side == 0 ? has[a] : denies[a];
            if (!wanted) continue;
            Seen seen = side == 0 ? OthersHold(fd, kDeniesRead + a, denies[a]) : OthersHold(fd, kHasRead + a, has[a]);
            if (seen == Seen::Free) continue;
            UnlockAll(fd);
            return seen == Seen::Held ? ERROR_SHARING_VIOLATION : ERROR_TOO_MANY_OPEN_FILES;
        }
    }
    return ERROR_SUCCESS;
}

int ReopenForReading(int fd) {
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int r;
    do {
        r = ::open(self, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

DWORD ClaimShare(int fd, bool readable, DWORD access, DWORD shareMode, int* lockFd) {
    *lockFd = -1;
    const bool has[3] = {(access & GENERIC_READ) != 0, (access & GENERIC_WRITE) != 0, false};
    if (!has[0] && !has[1]) return ERROR_SUCCESS;
    const bool denies[3] = {(shareMode & FILE_SHARE_READ) == 0, (shareMode & FILE_SHARE_WRITE) == 0,
                            (shareMode & FILE_SHARE_DELETE) == 0};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_SUCCESS;  // devices and pipes are not restricted
    int holder = readable ? fd : ReopenForReading(fd);
    if (holder < 0) return OutOfDescriptors(errno) ? ERROR_TOO_MANY_OPEN_FILES : ERROR_SUCCESS;  // else unreadable here: not restricted
    DWORD err = Claim(holder, has, denies);
    if (err != ERROR_SUCCESS) {
        if (holder != fd) ::close(holder);
        return err;
    }
    if (holder != fd) *lockFd = holder;
    return ERROR_SUCCESS;
}

DWORD ClaimDeletion(const std::string& path, int* holder) {
    do {
        *holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    } while (*holder < 0 && errno == EINTR);
    if (*holder < 0) return OutOfDescriptors(errno) ? ERROR_TOO_MANY_OPEN_FILES : ERROR_SUCCESS;  // else unreadable or a link: not restricted
    const bool has[3] = {false, false, true}, denies[3] = {false, false, false};
    DWORD err = Claim(*holder, has, denies);
    if (err == ERROR_SUCCESS) return ERROR_SUCCESS;
    ::close(*holder);
    *holder = -1;
    return err;
}

}  // namespace m24win::detail
