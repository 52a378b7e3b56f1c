// The library's exports and what every module object relies on: the configuration (loaded
// and reloaded), injected faults, the call trace and the final-state report at exit.
#include "library.h"

#include "config.h"
#include "diagfile.h"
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
    std::string traceName;      // M24SIM_TRACE as given (before %p)
    std::shared_ptr<DiagFile> trace;
    bool traceRefused = false;  // traceName is no file to trace into: told once, not retried
    std::atomic<size_t> queueBytes{16384 * 1024};  // writer_queue_kib of the configuration read last
};

Global& G() {
    static Global* g = new Global;
    return *g;
}

std::atomic<bool> g_exiting{false};
std::atomic<bool> g_exitDone{false};
std::thread::id g_exitThread;  // written before g_exiting is set, read after it is seen

void AtExit();

constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr int kTraceWaitMs = 1000;  // a call waits this long at most for its trace line

// The configuration named by M24SIM_CONFIG (or the default), reloaded when its text has
// changed. Null after printing a one-line error when the file is bad.
Config* ReadCurrentConfig() {
    ExitGate();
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
    size_t queueBytes = static_cast<size_t>(config != nullptr ? config->writerQueueKib : Config().writerQueueKib) * 1024;
    G().queueBytes = queueBytes;
    const char* env = getenv("M24SIM_TIMELINE");
    std::string path = env != nullptr && *env != 0 ? env : config != nullptr ? config->timeline : std::string();
    timeline::Configure(ExpandPath(path), queueBytes);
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
    if (env != nullptr && *env != 0) return ExpandPath(env);
    return config != nullptr ? ExpandPath(config->report) : std::string();
}

void WriteReport(const std::string& path, const std::string& text) {
    // Replaced whole by a rename, so only where a regular file may go: a link, a FIFO or a
    // device there is left as it is.
    std::string kind = NotRegularFile(path);
    if (!kind.empty()) {
        std::fprintf(stderr, "m24sim: %s: the report file %s; no report is written\n", path.c_str(), kind.c_str());
        return;
    }
    std::string why;
    if (!WriteFileAtomic(path, text, &why)) std::fprintf(stderr, "m24sim: cannot write the report: %s\n", why.c_str());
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
#ifdef _WIN32
    // A library's exit handlers run once the system has ended the process's other threads,
    // the diagnostic files' writers among them.
    DiagFile::WriteOnCallingThread();
#endif
    g_exitThread = std::this_thread::get_id();
    g_exiting.store(true, std::memory_order_release);
    Global& g = G();
    std::vector<std::string> skipped;
    std::vector<Instance*> live;
    {
        // Calls on other threads now wait at their entry (ExitGate), so the locks come free
        // as soon as the calls in progress end.
        std::unique_lock<std::mutex> lock(g.mu, std::defer_lock);
        if (TryLockFor(lock, kExitWaitMs)) {
            live.assign(g.instances.begin(), g.instances.end());
        } else {
            skipped.push_back("the final-state report");
        }
    }
    std::string text, path;
    bool busy = false;
    for (Instance* p : live) {
        std::string r;
        std::string at = ReportPath(p->GetConfig());
        if (!p->ExitReport(r)) {
            busy = busy || !at.empty();
            continue;
        }
        if (!r.empty()) {
            text += r;
            if (path.empty()) path = at;
        }
    }
    if (busy) {
        skipped.push_back("the final-state report");
    } else if (!text.empty() && !path.empty()) {
        WriteReport(path, text);
    }
    if (!timeline::Finish(kExitWaitMs)) skipped.push_back("the timeline's end");
    if (!skipped.empty()) {
        std::string what;
        for (const std::string& s : skipped) what += (what.empty() ? "" : ", ") + s;
        std::fprintf(stderr, "m24sim: a library call was still running at process exit after %d ms; not written: %s\n",
                     kExitWaitMs, what.c_str());
    }
    std::string late = DiagFile::CloseAll(kExitWriteMs);
    if (!late.empty()) {
        std::fprintf(stderr, "m24sim: %s not written out within %d ms at process exit; the rest is lost\n",
                     late.c_str(), kExitWriteMs);
    }
    g_exitDone = true;
}

}  // namespace

namespace {

// Queues one trace line; with `wait` (a call's own line, never made under a module's lock)
// also waits, at most kTraceWaitMs, until it is in the file, so that a call's line is there
// when the call returns.
void TraceLine(const char* name, char* line, size_t len, bool wait) {
    line[len++] = '\n';
    Global& g = G();
    std::shared_ptr<DiagFile> old, file;
    std::string told;
    {
        std::lock_guard<std::mutex> lock(g.traceMu);
        if (g.traceName != name || (!g.trace && !g.traceRefused)) {
            old = std::move(g.trace);
            g.traceName = name;
            std::string path = ExpandPath(name);
            DiagFile::Options o;
            o.noun = "trace file";
            o.records = "lines";
            o.append = true;  // several processes may trace into one file
            o.queueBytes = g.queueBytes;
            o.failText = [path](const std::string& reason, uint64_t, bool) {
                return path + ": the trace file cannot be written: " + reason + "; no further calls are traced";
            };
            std::string why;
            g.trace = DiagFile::Open(path, o, why);
            g.traceRefused = !g.trace;
            if (!g.trace) told = "m24sim: " + path + ": the trace file " + why + "; no call trace is written\n";
        }
        // One record per line, appended whole: lines of several processes never interleave.
        if (g.trace && g.trace->Put(line, len) && wait) file = g.trace;
    }
    if (!told.empty()) std::fputs(told.c_str(), stderr);
    if (file) file->Flush(kTraceWaitMs);
    // The file left behind is finished by its own writer; nothing waits for it here, where a
    // module's lock may be held.
    if (old) old->Close(0);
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
    if (len >= 0) TraceLine(path, line, static_cast<size_t>(len), false);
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
    if (traced) TraceLine(path, line, static_cast<size_t>(len), true);
}

bool Exiting() { return g_exiting.load(std::memory_order_relaxed); }

void ExitGate() {
    if (!g_exiting.load(std::memory_order_acquire) || std::this_thread::get_id() == g_exitThread) return;
    for (int i = 0; i < kExitGateMs && !g_exitDone.load(std::memory_order_acquire); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FlushTrace(int ms) {
    std::shared_ptr<DiagFile> trace;
    {
        std::lock_guard<std::mutex> lock(G().traceMu);
        trace = G().trace;
    }
    if (trace) trace->Flush(ms);
}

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
