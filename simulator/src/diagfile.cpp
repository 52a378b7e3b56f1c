// The writer of the diagnostic files: open policy, bounded queue, writer thread, cut-back
// to whole records. See diagfile.h.
#include "diagfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace m24sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatchBytes = 64 * 1024;  // the writer starts at once when this much is queued

std::string KindOf(mode_t mode) {
#ifdef S_ISLNK
    if (S_ISLNK(mode)) return "is a symbolic link";
#endif
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISCHR(mode)) return "is a character device";
#ifdef S_ISBLK
    if (S_ISBLK(mode)) return "is a block device";
#endif
#ifdef S_ISFIFO
    if (S_ISFIFO(mode)) return "is a FIFO";
#endif
#ifdef S_ISSOCK
    if (S_ISSOCK(mode)) return "is a socket";
#endif
    return "is not a regular file";
}

}  // namespace

std::string ExpandPath(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
        if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == 'p') {
            out += std::to_string(static_cast<long>(getpid()));
            i++;
        } else if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == '%') {
            out += '%';
            i++;
        } else {
            out += path[i];
        }
    }
    return out;
}

std::string NotRegularFile(const std::string& path) {
    struct stat st;
#ifdef _WIN32
    if (stat(path.c_str(), &st) != 0) return "";
#else
    if (lstat(path.c_str(), &st) != 0) return "";
#endif
    return S_ISREG(st.st_mode) ? "" : KindOf(st.st_mode);
}

struct DiagFile::State {
    Options opt;
    std::string path;
    int fd = -1;

    std::mutex mu;
    std::condition_variable wake;  // the writer: there is something to do
    std::condition_variable done;  // Flush and Close: the writer got on
    // Guarded by mu.
    struct Mark {
        size_t end;   // the records end here in `queue`
        size_t unit;  // ... and are `unit` bytes each (0: one record)
    };
    std::string queue;
    std::vector<Mark> marks;
    Clock::time_point firstQueued;
    uint64_t queuedTotal = 0;   // bytes ever queued
    uint64_t handledTotal = 0;  // bytes ever taken from the queue and written (or given up)
    std::string header;
    bool headerDue = false;
    bool urgent = false;        // someone waits: no latency
    bool closing = false;
    bool finished = false;
    bool dropping = false;      // stopOnDrop: a record was dropped, nothing more goes in
    bool ended = false;         // a write failed: nothing more is written
    bool writing = false;       // the writer is writing a batch (outside the lock)
    bool takenOver = false;     // another thread writes out the rest: the writer ends
    uint64_t dropped = 0;       // records

    // The writer thread's own.
    uint64_t dataBytes = 0;     // bytes written behind the header
    uint64_t records = 0;       // whole records written
};

namespace {

// The files whose writer has not finished, for the exit.
struct Registry {
    std::mutex mu;
    std::set<std::shared_ptr<DiagFile::State>> open;
};

Registry& Files() {
    static Registry* r = new Registry;  // never destroyed: writers may finish while the process ends
    return *r;
}

// Set at a process exit whose other threads are gone (DiagFile::WriteOnCallingThread).
std::atomic<bool> g_writeOnCallingThread{false};

bool WriteAll(int fd, const char* data, size_t bytes, size_t& written, int& error) {
    written = 0;
    while (written < bytes) {
        ssize_t n = write(fd, data + written, bytes - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// Rewrites the header for the data bytes written so far.
bool WriteHeader(DiagFile::State& s, std::string header) {
    if (s.opt.headerBytes == 0 || header.size() != s.opt.headerBytes) return true;
    if (s.opt.patchHeader) s.opt.patchHeader(header, s.dataBytes);
    size_t written = 0;
    int error = 0;
    bool ok = lseek(s.fd, 0, SEEK_SET) == 0 && WriteAll(s.fd, header.data(), header.size(), written, error);
    return ok;
}

// A write failed after `written` bytes of `batch`: the file is cut back to its last whole
// record (its header made to count what stays), the failure told, and the writing ended.
void Fail(DiagFile::State& s, const std::string& header, const std::vector<DiagFile::State::Mark>& marks,
          size_t written, int error) {
    size_t whole = 0, begin = 0;
    uint64_t records = 0;
    for (const DiagFile::State::Mark& m : marks) {
        if (m.end <= written) {
            records += m.unit == 0 ? 1 : (m.end - begin) / m.unit;
            whole = m.end;
        } else {
            if (m.unit != 0 && written > begin) {
                size_t n = (written - begin) / m.unit;
                records += n;
                whole = begin + n * m.unit;
            }
            break;
        }
        begin = m.end;
    }
    size_t partial = written - whole;
    off_t cut = -1;
    if (s.opt.append) {
        struct stat st;
        if (partial > 0 && fstat(s.fd, &st) == 0) cut = st.st_size - static_cast<off_t>(partial);
    } else {
        cut = static_cast<off_t>(s.opt.headerBytes + s.dataBytes + whole);
    }
    // A cut that fails leaves the torn record: the line below says so.
    bool cutFailed = cut >= 0 && ftruncate(s.fd, cut) != 0;
    s.dataBytes += whole;
    s.records += records;
    bool headerOk = WriteHeader(s, header);
    std::string reason = std::strerror(error);
    std::string line = s.opt.failText ? s.opt.failText(reason, s.records, headerOk)
                                      : s.path + ": the " + s.opt.noun + " cannot be written: " + reason;
    if (cutFailed) line += " (its last record could not be cut off: it may be torn)";
    std::fprintf(stderr, "m24sim: %s\n", line.c_str());
}

// The writer's loop: on the file's own thread (`owner`), or, once that thread is gone at
// the process's exit, on the thread that closes the file (TakeOver).
void Run(std::shared_ptr<DiagFile::State> sp, bool owner = true) {
    DiagFile::State& s = *sp;
    const auto latency = std::chrono::milliseconds(s.opt.latencyMs);
    std::unique_lock<std::mutex> lock(s.mu);
    std::string batch, header;
    std::vector<DiagFile::State::Mark> marks;
    while (true) {
        s.wake.wait(lock, [&] { return s.closing || s.urgent || !s.queue.empty() || s.headerDue; });
        if (s.opt.latencyMs > 0 && !s.closing && !s.urgent && s.queue.size() < kBatchBytes) {
            s.wake.wait_until(lock, s.firstQueued + latency,
                              [&] { return s.closing || s.urgent || s.queue.size() >= kBatchBytes; });
        }
        if (owner && s.takenOver) return;
        batch.clear();
        marks.clear();
        batch.swap(s.queue);
        marks.swap(s.marks);
        bool headerDue = s.headerDue;
        if (headerDue) header = s.header;
        s.headerDue = false;
        s.urgent = false;
        bool closing = s.closing;
        bool ended = s.ended;
        s.writing = true;
        lock.unlock();

        if (!ended && !batch.empty()) {
            size_t written = 0;
            int error = 0;
            bool positioned = s.opt.append || lseek(s.fd, static_cast<off_t>(s.opt.headerBytes + s.dataBytes), SEEK_SET) >= 0;
            if (!positioned) error = errno;
            if (positioned && WriteAll(s.fd, batch.data(), batch.size(), written, error)) {
                s.dataBytes += batch.size();
                size_t begin = 0;
                for (const DiagFile::State::Mark& m : marks) {
                    s.records += m.unit == 0 ? 1 : (m.end - begin) / m.unit;
                    begin = m.end;
                }
            } else {
                Fail(s, header, marks, written, error);
                ended = true;
            }
        }
        if (!ended && headerDue && !WriteHeader(s, header)) {
            int error = errno;
            Fail(s, header, {}, 0, error);
            ended = true;
        }

        lock.lock();
        s.writing = false;
        s.ended = s.ended || ended;
        s.handledTotal += batch.size();
        s.done.notify_all();
        if (closing && s.queue.empty() && !s.headerDue) break;
    }
    uint64_t dropped = s.dropped;
    lock.unlock();
    if (dropped > 0) {
        std::string line = s.opt.dropText ? s.opt.dropText(dropped, s.records)
                                          : s.path + ": the " + s.opt.noun + "'s queue (" +
                                                std::to_string(s.opt.queueBytes / 1024) + " KiB) was full: " +
                                                std::to_string(dropped) + " " + s.opt.records + " dropped";
        std::fprintf(stderr, "m24sim: %s\n", line.c_str());
    }
    close(s.fd);
    lock.lock();
    s.fd = -1;
    s.finished = true;
    s.done.notify_all();
    lock.unlock();
    Registry& r = Files();
    std::lock_guard<std::mutex> hold(r.mu);
    r.open.erase(sp);
}

// At a process exit without other threads: writes out and closes the file on this thread,
// unless its writer is in the middle of a write (it was ended there: nothing is safe to
// add) or has finished. True when the file is finished.
bool TakeOver(const std::shared_ptr<DiagFile::State>& sp) {
    {
        std::lock_guard<std::mutex> lock(sp->mu);
        if (sp->finished) return true;
        if (sp->writing) return false;
        sp->takenOver = true;
        sp->closing = true;
    }
    Run(sp, false);
    return true;
}

}  // namespace

void DiagFile::WriteOnCallingThread() { g_writeOnCallingThread.store(true); }

std::unique_ptr<DiagFile> DiagFile::Open(const std::string& path, const Options& options, std::string& why) {
    why = NotRegularFile(path);
    if (!why.empty()) return nullptr;
    // Never follows a link, never waits for a reader; only a regular file is kept.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | (options.append ? O_APPEND : O_TRUNC);
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        int error = errno;
        why = error == ELOOP ? "is a symbolic link"
                             : std::string(options.append ? "cannot be opened: " : "cannot be created: ") + std::strerror(error);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = fstat(fd, &st) != 0 ? std::string("cannot be opened: ") + std::strerror(errno) : KindOf(st.st_mode);
        close(fd);
        return nullptr;
    }
    auto s = std::make_shared<State>();
    s->opt = options;
    s->path = path;
    s->fd = fd;
    {
        Registry& r = Files();
        std::lock_guard<std::mutex> hold(r.mu);
        r.open.insert(s);
    }
    std::thread([s] { Run(s); }).detach();
    return std::unique_ptr<DiagFile>(new DiagFile(s));
}

DiagFile::~DiagFile() {
    if (!closed_) Close(kCloseWaitMs);
}

const std::string& DiagFile::Path() const { return s_->path; }

bool DiagFile::Put(const void* data, size_t bytes, bool force) {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closing || s.ended) return false;
    if (s.dropping || (!force && s.queue.size() + bytes > s.opt.queueBytes)) {
        s.dropped++;
        s.dropping = s.opt.stopOnDrop;
        s.urgent = true;
        s.wake.notify_one();
        return false;
    }
    bool wasEmpty = s.queue.empty();
    if (wasEmpty) s.firstQueued = Clock::now();
    size_t before = s.queue.size();
    s.queue.append(static_cast<const char*>(data), bytes);
    s.marks.push_back({s.queue.size(), 0});
    s.queuedTotal += bytes;
    if (wasEmpty || (before < kBatchBytes && s.queue.size() >= kBatchBytes)) s.wake.notify_one();
    return true;
}

bool DiagFile::PutRecords(const void* data, size_t bytes, size_t unit) {
    State& s = *s_;
    if (bytes == 0 || unit == 0) return true;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closing || s.ended) return false;
    if (s.dropping || s.queue.size() + bytes > s.opt.queueBytes) {
        s.dropped += bytes / unit;
        s.dropping = s.opt.stopOnDrop;
        s.urgent = true;
        s.wake.notify_one();
        return false;
    }
    bool wasEmpty = s.queue.empty();
    if (wasEmpty) s.firstQueued = Clock::now();
    size_t before = s.queue.size();
    s.queue.append(static_cast<const char*>(data), bytes / unit * unit);
    s.marks.push_back({s.queue.size(), unit});
    s.queuedTotal += bytes / unit * unit;
    if (wasEmpty || (before < kBatchBytes && s.queue.size() >= kBatchBytes)) s.wake.notify_one();
    return true;
}

void DiagFile::PutHeader(const std::string& header) {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closing || s.ended) return;
    s.header = header;
    if (!s.headerDue && s.queue.empty()) s.firstQueued = Clock::now();
    s.headerDue = true;
    s.wake.notify_one();
}

bool DiagFile::Ended() const {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mu);
    return s.ended || s.dropping;
}

bool DiagFile::Flush(int ms) {
    State& s = *s_;
    std::unique_lock<std::mutex> lock(s.mu);
    uint64_t target = s.queuedTotal;
    s.urgent = true;
    s.wake.notify_one();
    return s.done.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return s.finished || (s.handledTotal >= target && !s.headerDue); });
}

bool DiagFile::Close(int ms) {
    closed_ = true;
    if (g_writeOnCallingThread.load() && TakeOver(s_)) return true;
    State& s = *s_;
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.closing) {
        s.closing = true;
        s.wake.notify_one();
    }
    return s.done.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.finished; });
}

std::string DiagFile::CloseAll(int ms) {
    std::vector<std::shared_ptr<State>> open;
    {
        Registry& r = Files();
        std::lock_guard<std::mutex> hold(r.mu);
        open.assign(r.open.begin(), r.open.end());
    }
    for (const std::shared_ptr<State>& s : open) {
        if (g_writeOnCallingThread.load() && TakeOver(s)) continue;
        std::lock_guard<std::mutex> lock(s->mu);
        s->closing = true;
        s->wake.notify_one();
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::string late;
    for (const std::shared_ptr<State>& s : open) {
        std::unique_lock<std::mutex> lock(s->mu);
        if (!s->done.wait_until(lock, deadline, [&] { return s->finished; })) late += (late.empty() ? "" : ", ") + s->path;
    }
    return late;
}

}  // namespace m24sim
