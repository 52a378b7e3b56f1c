// The library's exports and what every module object relies on: the configuration (loaded
// and reloaded), injected faults, the call trace and the final-state report at exit.
#include "library.h"

#include "config.h"
#include "module.h"
#include "timeline.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace m24sim {
namespace {

// Library-wide state. Allocated once and never destroyed, so that engine threads and exit
// handlers never meet a destroyed object while the process ends.
struct Global {
    std::mutex mu;                                 // configs, fault counters, instances
    std::vector<std::unique_ptr<Config>> configs;  // every configuration ever loaded (kept)
    Config* current = nullptr;
    std::string currentKey;                        // path and text of the current configuration
    std::set<std::string> reported;                // configuration errors already printed
    std::set<Instance*> instances;
    bool exitHookInstalled = false;

    std::mutex traceMu;
    std::string tracePath;
    int traceFd = -1;
    bool traceRefused = false;  // tracePath is no file to trace into: told once, not retried
};

Global& G() {
    static Global* g = new Global;
    return *g;
}

std::atomic<bool> g_exiting{false};

void AtExit();

constexpr size_t kMaxConfigBytes = 1 << 20;

// The configuration named by M24SIM_CONFIG (or the default), reloaded when its text has
// changed. Null after printing a one-line error when the file is bad.
Config* ReadCurrentConfig() {
    Global& g = G();
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.exitHookInstalled) {
        g.exitHookInstalled = true;
        std::atexit(AtExit);
    }
    const char* env = getenv("M24SIM_CONFIG");
    std::string path = env != nullptr ? env : "";
    std::string key = path, text;
    if (!path.empty()) {
        // Only a regular file of at most 1 MiB: a directory, a device or a FIFO named by
        // mistake must neither hang nor exhaust memory.
        std::string why;
        bool missing = false;
        if (!ReadRegularFile(path, kMaxConfigBytes, false, text, why, missing)) {
            std::string error = "m24sim: " + path + ": the configuration file " + why;
            if (g.reported.insert(error).second) std::fprintf(stderr, "%s\n", error.c_str());
            return nullptr;
        }
        key += '\n' + text;
    }
    if (g.current != nullptr && key == g.currentKey) return g.current;
    std::unique_ptr<Config> config;
    if (path.empty()) {
        config = DefaultConfig();
    } else {
        std::string error;
        config = LoadConfig(path, text, error);
        if (!config) {
            if (g.reported.insert(key).second) std::fprintf(stderr, "m24sim: %s\n", error.c_str());
            return nullptr;
        }
    }
    g.configs.push_back(std::move(config));
    g.current = g.configs.back().get();
    g.currentKey = key;
    return g.current;
}

// The configuration as above; the timeline follows it (M24SIM_TIMELINE wins over its key).
Config* CurrentConfig() {
    Config* config = ReadCurrentConfig();
    const char* env = getenv("M24SIM_TIMELINE");
    timeline::Configure(env != nullptr && *env != 0 ? env : config != nullptr ? config->timeline : std::string());
    return config;
}

}  // namespace

bool Injected(Config* config, ModuleSpec* setup, const char* op, bool hasAddress, uint32_t address, bool hasValue,
              int64_t value, Error& err) {
    if (config == nullptr) return false;
    std::lock_guard<std::mutex> lock(G().mu);
    bool fired = false;
    auto scan = [&](std::vector<FaultSpec>& faults) {
        for (FaultSpec& f : faults) {
            if (f.op != op) continue;
            if (f.hasAddress && (!hasAddress || f.address != address)) continue;
            if (f.hasValue && (!hasValue || f.value != value)) continue;
            f.calls++;
            bool now = f.when == FaultSpec::When::Always || (f.when == FaultSpec::When::At && f.calls == f.n) ||
                       (f.when == FaultSpec::When::From && f.calls >= f.n);
            if (now && !fired) {
                fired = true;
                err.code = f.error;
                err.text = f.text;
            }
        }
    };
    scan(config->faults);
    if (setup != nullptr) scan(setup->faults);
    if (fired && timeline::On()) timeline::CallFault(op, err.code, err.text);
    return fired;
}

std::string ReportPath(const Config* config) {
    const char* env = getenv("M24SIM_REPORT");
    if (env != nullptr && *env != 0) return env;
    return config != nullptr ? config->report : std::string();
}

void RegisterInstance(Instance* instance) {
    std::lock_guard<std::mutex> lock(G().mu);
    G().instances.insert(instance);
}

void UnregisterInstance(Instance* instance) {
    std::lock_guard<std::mutex> lock(G().mu);
    G().instances.erase(instance);
}

namespace {

void AtExit() {
    g_exiting = true;
    Global& g = G();
    std::unique_lock<std::mutex> lock(g.mu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::vector<Instance*> live(g.instances.begin(), g.instances.end());
    lock.unlock();
    std::string text, path;
    for (Instance* p : live) {
        std::string r = p->ExitReport();
        if (!r.empty()) {
            text += r;
            if (path.empty()) path = ReportPath(p->GetConfig());
        }
    }
    std::string why;
    if (!text.empty() && !path.empty() && !WriteFileAtomic(path, text, &why)) {
        std::fprintf(stderr, "m24sim: cannot write the report: %s\n", why.c_str());
    }
    timeline::Finish();
}

// Opens the trace file for appending. It is opened without blocking, so that a FIFO in its
// place cannot hold the program at its first call, and it must be a regular file: anything
// else is refused with one "m24sim:" line, and -1 returned.
int OpenTraceFile(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    int error = errno;
    struct stat st;
    std::string why;
    if (fd >= 0 ? fstat(fd, &st) != 0 : stat(path, &st) != 0) {
        why = std::string("cannot be opened: ") + std::strerror(fd >= 0 ? errno : error);
    } else if (S_ISDIR(st.st_mode)) {
        why = "is a directory";
#ifdef S_ISFIFO
    } else if (S_ISFIFO(st.st_mode)) {
        why = "is a FIFO";
#endif
    } else if (S_ISCHR(st.st_mode)) {
        why = "is a character device";
    } else if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
    } else if (fd < 0) {
        why = std::string("cannot be opened: ") + std::strerror(error);
    }
    if (why.empty()) return fd;
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "m24sim: %s: the trace file %s; no call trace is written\n", path, why.c_str());
    return -1;
}

}  // namespace

namespace {

void TraceLine(const char* path, char* line, size_t len) {
    line[len++] = '\n';
    Global& g = G();
    std::lock_guard<std::mutex> lock(g.traceMu);
    if (g.tracePath != path || (g.traceFd < 0 && !g.traceRefused)) {
        if (g.traceFd >= 0) close(g.traceFd);
        g.tracePath = path;
        g.traceFd = OpenTraceFile(path);
        g.traceRefused = g.traceFd < 0;
    }
    if (g.traceFd < 0) return;
    // One write per line in append mode: lines never interleave, nothing is left buffered.
    ssize_t written = write(g.traceFd, line, len);
    (void)written;
}

}  // namespace

namespace {

// Formats one trace line into `line` (room for the newline the writer adds); returns its
// length, or -1 when the format fails.
long FormatLine(char (&line)[1024], const char* format, va_list args) {
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    if (n < 0) return -1;
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[len] = 0;
    return static_cast<long>(len);
}

}  // namespace

void Trace(const char* format, ...) {
    const char* path = getenv("M24SIM_TRACE");
    if (path == nullptr || *path == 0) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    long len = FormatLine(line, format, args);
    va_end(args);
    if (len >= 0) TraceLine(path, line, static_cast<size_t>(len));
}

void TraceCall(const char* format, ...) {
    const char* path = getenv("M24SIM_TRACE");
    bool traced = path != nullptr && *path != 0;
    if (!traced && !timeline::On()) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    long len = FormatLine(line, format, args);
    va_end(args);
    if (len < 0) return;
    timeline::CallEnded(line);
    if (traced) TraceLine(path, line, static_cast<size_t>(len));
}

bool Exiting() { return g_exiting.load(std::memory_order_relaxed); }

}  // namespace m24sim

using namespace m24sim;

extern "C" {

DWORD QAPI GetDllVersion(void) {
    Config* config = CurrentConfig();
    timeline::CallSlice slice;
    DWORD v = config != nullptr ? config->libraryVersion : RequiredDllVersion;
    TraceCall("GetDllVersion() = 0x%08lX", static_cast<unsigned long>(v));
    return v;
}

LPVOID QAPI CreateQInstance(const char* name) {
    Config* config = CurrentConfig();
    timeline::CallSlice slice;
    std::string shown = name != nullptr ? name : "(null)";
    void* p = nullptr;
    Error e;
    if (config != nullptr && name != nullptr && strcasecmp(name, "m610") == 0 &&
        !Injected(config, nullptr, "CreateQInstance", false, 0, false, 0, e)) {
        p = NewM610Instance(config);
    } else if (config != nullptr && name != nullptr && strcasecmp(name, "m840") == 0 &&
               !Injected(config, nullptr, "CreateQInstance", false, 0, false, 0, e)) {
        p = NewM840Instance(config);
    } else if (config != nullptr && name != nullptr && strcasecmp(name, "Qusbbase") == 0 &&
               !Injected(config, nullptr, "Qusbbase::CreateQInstance", false, 0, false, 0, e)) {
        p = NewBaseInstance(config);
    }
    TraceCall("CreateQInstance(\"%s\") = %s", shown.c_str(), p != nullptr ? "ok" : "null");
    return p;
}

}  // extern "C"
