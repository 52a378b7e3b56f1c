// The persisted state of the modules: state directory, state files, open locks.
//
// File format, one "key=hex" line per item after a header line (LF or CRLF line ends, hex
// digits of either case, blank lines ignored; every key exactly once, nothing else):
//
//     m24sim-state 1
//     user_flash=<1024 hex digits>
//     descriptor=<256 hex digits>
//     description=<the MODULE_DESCRIPTION record, 2 hex digits per byte>
#include "state.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace m24sim {
namespace {

// Turns a module's stored state into hex text and back, and handles the directory, files and locks
// around it. Reading goes from ReadRegularFile through a line parser into a private copy, which
// reaches the caller only when every item was found and decoded. Writing goes through a temporary
// file that is synced and then renamed over the old one. StateDir chooses and creates the
// directory, RemoveLeftovers clears temporaries of dead processes from it, and SlotLock keeps one
// holder per lock file. Failures come back as text for the caller to report.
const char kHeader[] = "m24sim-state 1";
// WriteFileAtomic adds ".tmp." and the process number to its path, so this matches the temporaries
// of paths that end in ".state". The two spellings must change together.
const char kTmpMark[] = ".state.tmp.";
constexpr size_t kMaxStateFile = 64 * 1024;  // a state file is about 10 KiB

// High digit first, so 0x4D becomes "4d"; Unhex relies on the same order.
std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `value` into exactly `n` bytes; "" or the reason it does not fit.
std::string Unhex(const std::string& value, uint8_t* out, size_t n) {
    // The length is checked before any byte is stored, which keeps out[i / 2] inside the n bytes
    // below.
    if (value.size() != n * 2) {
        return std::to_string(value.size()) + " hex digits, expected " + std::to_string(n * 2);
    }
    for (size_t i = 0; i < value.size(); i++) {
        int d = HexDigit(value[i]);
        if (d < 0) {
            char text[80];
            std::snprintf(text, sizeof text, "character 0x%02X at column %zu is not a hex digit",
                          static_cast<unsigned>(static_cast<unsigned char>(value[i])), i + 1);
            return text;
        }
        // An even position overwrites the byte with its high digit and an odd one adds the low
        // digit: "4D" gives 0x40, then 0x4D. A bad digit later on leaves the earlier bytes already
        // changed, so callers decode into a copy.
        out[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? d << 4 : out[i / 2] | d);
    }
    return "";
}

std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
#ifdef S_ISFIFO
    if (S_ISFIFO(mode)) return "a FIFO";
#endif
    return "not a regular file";
}

std::string Errno(int e) { return std::strerror(e); }

// Creates the missing directories of `path` (0700) and checks that it is a directory.
bool MakeDirs(const std::string& path, std::string& why) {
    std::string cur = !path.empty() && path[0] == '/' ? "/" : "";
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty()) continue;
        cur += part + "/";
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "Cannot create the state directory " + path + ": " + Errno(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = "Cannot use the state directory " + path + ": " + Errno(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        // KindOf names what a state file must not be; here a plain file is what is wrong.
        why = "Cannot use the state directory " + path + ": it is " +
              (S_ISREG(st.st_mode) ? std::string("a file, not a directory") : KindOf(st.st_mode));
        return false;
    }
    return true;
}

// A directory outside the user's home is trusted only when no one else can put or replace
// files in it.
bool PrivateToUser(const std::string& dir, std::string& why) {
#ifndef _WIN32
    struct stat st;
    // lstat looks at the name itself, so a symbolic link to a directory is refused here although
    // the stat in MakeDirs accepted it.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "The state directory " + dir + " is not a directory (a link?)";
        return false;
    }
    // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
    // refused.
    if (st.st_uid != getuid() || (st.st_mode & 022) != 0) {
        why = "The state directory " + dir + " belongs to another user or can be written by others; "
              "set M24SIM_STATE_DIR (or HOME) to a directory of your own";
        return false;
    }
#else
    (void)dir;
    (void)why;
#endif
    return true;
}

// A rename changes the directory, not the file, so it needs a sync of its own to last through a
// power loss.
void SyncDirectory(const std::string& dir) {
#ifdef O_DIRECTORY
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The file itself is already synced and renamed; a directory that cannot be synced
    // (some file systems refuse) leaves the rename to the next write-back.
    (void)fsync(fd);
    close(fd);
#else
    (void)dir;
#endif
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a directory.
std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Signal 0 only asks whether the process exists. EPERM means it does, under another user, so only
// ESRCH counts as gone. Zero and negative numbers would address process groups and are excluded.
bool ProcessGone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

// The description is stored as the raw bytes of its struct, so a change to that struct's size or
// layout changes the file format too.
std::string StateText(const StoredState& state) {
    std::string text = std::string(kHeader) + "\n";
    text += "user_flash=" + Hex(state.userFlash.data(), state.userFlash.size()) + "\n";
    text += "descriptor=" + Hex(state.descriptor.data(), state.descriptor.size()) + "\n";
    text += "description=" + Hex(reinterpret_cast<const uint8_t*>(&state.description), sizeof state.description) + "\n";
    return text;
}

// Content is appended to `text`, and `missing` is set only when the open fails, so callers pass an
// empty string and false. After a failure `text` may hold part of the file.
bool ReadRegularFile(const std::string& path, size_t max, bool noFollow, std::string& text,
                     std::string& why, bool& missing) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        missing = errno == ENOENT;
        why = noFollow && errno == ELOOP ? "is a symbolic link" : "cannot be read: " + Errno(errno);
        return false;
    }
    struct stat st;
    // The check is made on the open descriptor, so it concerns the very file that is read even if
    // the path is replaced meanwhile.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) why = "cannot be read: " + Errno(errno);
    if (ok && !S_ISREG(st.st_mode)) {
        why = "is " + KindOf(st.st_mode);
        ok = false;
    }
    char buf[8192];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) why = "cannot be read: " + Errno(errno);
            ok = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        // Tested after each block, so at most one block beyond the limit is held in memory. A file
        // of exactly `max` bytes is still accepted.
        if (text.size() > max) {
            why = "is larger than " + std::to_string(max) + " bytes";
            ok = false;
        }
    }
    close(fd);
    return ok;
}

StateRead ReadStateFile(const std::string& path, StoredState& state, std::string& why) {
    auto unreadable = [&](size_t line, const std::string& reason) {
        why = path + ":" + std::to_string(line) + ": " + reason;
        return StateRead::Unreadable;
    };
    std::string text, reason;
    bool missing = false;
    if (!ReadRegularFile(path, kMaxStateFile, true, text, reason, missing)) {
        return missing ? StateRead::Missing : unreadable(0, reason + (reason.rfind("is ", 0) == 0 ? ", not a state file" : ""));
    }
    if (text.empty()) return unreadable(1, "empty file");

    // Decoding works on this copy, so an error on a late line leaves the caller's state untouched.
    // Its vectors also supply the sizes the hex must match.
    StoredState read = state;
    struct Item {
        const char* key;
        uint8_t* bytes;
        size_t size;
        size_t line;  // where it was found, 0 = not yet
    };
    // These pointers lead into `read`, whose vectors must not be resized while the table is in
    // use.
    Item items[] = {
        {"user_flash", read.userFlash.data(), read.userFlash.size(), 0},
        {"descriptor", read.descriptor.data(), read.descriptor.size(), 0},
        {"description", reinterpret_cast<uint8_t*>(&read.description), sizeof read.description, 0},
    };
    size_t lineNo = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line end is still parsed.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        lineNo++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lineNo == 1) {
            if (line != kHeader) return unreadable(1, std::string("not a module state file (the first line is not \"") + kHeader + "\")");
            continue;
        }
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return unreadable(lineNo, "expected key=value");
        std::string key = line.substr(0, eq);
        Item* item = nullptr;
        for (Item& i : items) item = key == i.key ? &i : item;
        if (item == nullptr) return unreadable(lineNo, "unknown key \"" + key + "\"");
        if (item->line != 0) {
            return unreadable(lineNo, key + " given twice (first on line " + std::to_string(item->line) + ")");
        }
        std::string bad = Unhex(line.substr(eq + 1), item->bytes, item->size);
        if (!bad.empty()) return unreadable(lineNo, key + ": " + bad);
        item->line = lineNo;
    }
    for (const Item& i : items) {
        // Reported at the last line read, where the file stopped short of this key.
        if (i.line == 0) return unreadable(lineNo, std::string(i.key) + " missing (the file ends early)");
    }
    state = read;
    return StateRead::Read;
}

bool WriteFileAtomic(const std::string& path, const std::string& text, std::string* why) {
    // The temporary name is this process's: two threads writing one path (reports written
    // at a release and at exit) take turns.
    static std::mutex writeMu;
    std::lock_guard<std::mutex> hold(writeMu);
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    auto fail = [&](const std::string& what, int e) {
        if (why != nullptr) *why = what + ": " + Errno(e);
        return false;
    };
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // The name carries this process's number: what is there was left by an earlier
        // process with the same number, or put there by someone else. It is removed, never
        // followed or written into.
        if (unlink(tmp.c_str()) != 0) return fail("cannot create " + tmp, errno);
        // Still exclusive: if the name has been taken again since the unlink, this fails instead
        // of writing into that file.
        fd = open(tmp.c_str(), flags, 0600);
    }
    if (fd < 0) return fail("cannot create " + tmp, errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full device. A short
            // write is no error; the loop carries on from `done`.
            int e = n < 0 ? errno : ENOSPC;
            close(fd);
            unlink(tmp.c_str());
            return fail("cannot write " + tmp, e);
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file. errno is saved first because close and unlink may change it.
    if (fsync(fd) != 0) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        return fail("cannot sync " + tmp, e);
    }
    // Some file systems report a failed write only at close, so the old file is not replaced until
    // this succeeds.
    if (close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return fail("cannot write " + tmp, e);
    }
    // Both names are in one directory and so on one file system, where rename swaps them in a
    // single step: a reader finds the old file or the new one.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return fail("cannot replace " + path, e);
    }
    SyncDirectory(DirName(path));
    return true;
}

// An empty variable counts as unset, and a relative XDG_STATE_HOME or TMPDIR is passed over. Only
// the temporary-directory fallback goes through PrivateToUser.
std::string StateDir(std::string& why) {
    std::string dir;
    bool shared = false;
    if (const char* s = getenv("M24SIM_STATE_DIR"); s != nullptr && *s != 0) {
        dir = s;
    } else if (const char* x = getenv("XDG_STATE_HOME"); x != nullptr && *x == '/') {
        dir = std::string(x) + "/m24sim";
    } else if (const char* h = getenv("HOME"); h != nullptr && *h != 0) {
        dir = std::string(h) + "/.local/state/m24sim";
    } else {
        // The shared temporary directory: the directory must be the user's own.
        const char* t = getenv("TMPDIR");
        dir = std::string(t != nullptr && *t == '/' ? t : "/tmp") + "/m24sim-" + std::to_string(getuid());
        shared = true;
    }
    if (!MakeDirs(dir, why)) return "";
    if (shared && !PrivateToUser(dir, why)) return "";
    return dir;
}

void RemoveLeftovers(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        size_t mark = name.rfind(kTmpMark);
        // For "slot003.state.tmp.4711" the mark is found after "slot003" and the digits are
        // "4711". Other names in the directory are left alone.
        if (mark == std::string::npos || name.compare(0, 4, "slot") != 0) continue;
        std::string digits = name.substr(mark + sizeof kTmpMark - 1);
        // Nine digits at most keep the number within a 32-bit long and pid_t.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        if (ProcessGone(std::strtol(digits.c_str(), nullptr, 10))) unlink((dir + "/" + name).c_str());
    }
    closedir(d);
}

// Closing the descriptor gives up the flock; the lock file stays for the next holder.
SlotLock::~SlotLock() {
    if (fd_ >= 0) close(fd_);
}

// For an object that holds no lock yet, since fd_ is overwritten.
SlotLock::Result SlotLock::Take(const std::string& path, std::string& why) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        why = "Cannot open lock file " + path + ": " + Errno(errno);
        return Result::Failed;
    }
    // The holder's process number, fixed width, so that a reader never sees half of it.
    char pid[16];
    // Process 4711 gives six blanks, the digits and a line end. The equal length also overwrites a
    // previous holder's number completely, and strtol skips the blanks.
    std::snprintf(pid, sizeof pid, "%10ld\n", static_cast<long>(getpid()));
    // The flock belongs to this open of the file, so a second open in the same process is refused
    // as well; hence the own-process case below.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        char held[16] = {};
        long holder = 0;
        if (lseek(fd_, 0, SEEK_SET) == 0 && read(fd_, held, sizeof held - 1) > 0) holder = std::strtol(held, nullptr, 10);
        close(fd_);
        fd_ = -1;
        if (holder == static_cast<long>(getpid())) {
            why = "this process (" + std::to_string(holder) + ")";
        } else if (holder > 0 && !ProcessGone(holder)) {
            why = "process " + std::to_string(holder);
        } else {
            // The holder may not have written its number yet, which leaves nothing or the number
            // of an earlier process that is gone.
            why = "an unknown process";
        }
        return Result::Held;
    }
    if (lseek(fd_, 0, SEEK_SET) == 0) {
        ssize_t n = write(fd_, pid, std::strlen(pid));
        (void)n;  // only informative
    }
    return Result::Taken;
}

}  // namespace m24sim
