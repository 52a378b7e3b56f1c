/*
 * Gives each test a temporary directory, points the simulated library at it through environment
 * variables, and wraps the calls tests repeat: opening the module, overlapped I/O, reading result
 * files and running the helper program. The fixture keeps one instance in m_, which the open
 * functions set and Release clears. Helper processes inherit this process's environment, so they
 * work with the same state directory and configuration. IoRing keeps count of requests in flight,
 * so that their memory outlives them.
 */
#include "sim_fixture.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace simtest {

// Every test starts and ends without M24SIM_ and E2E_ variables (the runner's, or an earlier
// test's), so that only what a test sets decides its result.
void SimTest::SetUp() {
    e2e::ClearRunnerVariables();
    dir_ = e2e::MakeTempDir("m24sim-test");
    setenv("M24SIM_STATE_DIR", Path("state").c_str(), 1);
}

void SimTest::TearDown() {
    // The instance goes first, while its state directory still exists.
    Release();
    e2e::ClearRunnerVariables();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (!dir_.empty() && std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
}

void SimTest::Config(const std::string& toml) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::ofstream out(Path("sim.toml"));
    out << "# " << info->test_suite_name() << "." << info->name() << "\n" << toml;
    // Closing flushes the text to disk before the variable leads a reader to it.
    out.close();
    setenv("M24SIM_CONFIG", Path("sim.toml").c_str(), 1);
}

IQM610* SimTest::Open(WORD slot) {
    m_ = static_cast<IQM610*>(CreateQInstance("m610"));
    EXPECT_NE(m_, nullptr);
    if (m_ == nullptr) return nullptr;
    // The text is fetched only when the expectation fails. m_ stays set even then, so TearDown
    // still releases the instance.
    EXPECT_TRUE(m_->OpenModule(slot)) << LastErrorText();
    return m_;
}

std::string SimTest::OpenRefused(WORD slot) {
    // The old pointer is overwritten here, so a test that opens again must call Release first.
    m_ = static_cast<IQM610*>(CreateQInstance("m610"));
    EXPECT_NE(m_, nullptr);
    if (m_ == nullptr) return "";
    ::testing::internal::CaptureStderr();
    // EXPECT, not ASSERT: the function must go on to the next line, which ends the capture.
    EXPECT_FALSE(m_->OpenModule(slot));
    return ::testing::internal::GetCapturedStderr();
}

void SimTest::Release() {
    if (m_ != nullptr) m_->ReleaseInstance();
    // Clearing the pointer lets a test release early and TearDown call this again without harm.
    m_ = nullptr;
}

StatisticsBlock SimTest::Stats() {
    StatisticsBlock s{};
    EXPECT_TRUE(m_->ReadModuleMemory(reinterpret_cast<BYTE*>(&s), sizeof s, ModuleMemory::StatisticsBlock));
    return s;
}

std::string SimTest::LastErrorText(DWORD* code) {
    LAST_ERROR_INFO info{};
    if (m_ == nullptr || !m_->GetLastErrorText(&info)) return "(no error text)";
    // `code` is left untouched when there is no error text.
    if (code != nullptr) *code = info.ErrorCode;
    return info.ErrorText;
}

std::string SimTest::ReportValue(const std::string& key) {
    for (const std::string& line : ReadLines(Path("report.txt"))) {
        // The "=" is part of the comparison, so key "rate" finds "rate=5" and returns "5", but
        // passes over "rates=7". The first match wins.
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "(missing)";
}


std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

Wav ReadWav(const std::string& path) {
    Wav w;
    const e2e::DacCapture c = e2e::ReadDacCapture(path);
    EXPECT_TRUE(c.ok) << path;
    // 12 bytes of RIFF header, 8 + 16 of fmt chunk and 8 of data chunk header make 44.
    EXPECT_EQ(c.dataOffset, 44u) << "fmt chunk of 16 bytes, then data";
    EXPECT_EQ(c.format, 1);  // PCM
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.bits, 16);
    // The RIFF size leaves out its own 8-byte chunk header: four stereo frames are 16 data bytes,
    // a 60-byte file and a RIFF size of 52.
    EXPECT_EQ(c.riffSize, c.fileSize - 8) << "RIFF size fixed up";
    EXPECT_EQ(c.dataSize, c.fileSize - 44) << "data size fixed up";
    w.rate = c.rate;
    w.samples = c.samples;
    return w;
}

// The vectors get their full size here and never grow, because a pending request holds pointers
// into them. bytes / 2 + 1 samples also cover an odd size: 5 bytes get 3 samples.
IoRing::IoRing(HANDLE handle, size_t count, size_t bytes)
    : handle_(handle), bytes_(bytes), buffers_(count, std::vector<int16_t>(bytes / 2 + 1)), ov_(count), events_(count),
      pending_(count, false) {
    // Manual reset: the event stays signalled after the wait in Wait, so GetOverlappedResult can
    // wait on it again.
    for (size_t i = 0; i < count; i++) events_[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

IoRing::~IoRing() {
    // Buffers and OVERLAPPED structures may be freed only once no request uses them.
    CancelAndDrain();
    for (HANDLE e : events_) CloseHandle(e);
}

bool IoRing::Read(size_t i) {
    // Request i must not be pending, since this wipes the structure it would be using.
    std::memset(&ov_[i], 0, sizeof ov_[i]);
    ov_[i].hEvent = events_[i];
    BOOL ok = ReadFile(handle_, buffers_[i].data(), static_cast<DWORD>(bytes_), nullptr, &ov_[i]);
    pending_[i] = !ok && GetLastError() == ERROR_IO_PENDING;
    return pending_[i];
}

bool IoRing::Write(size_t i) {
    std::memset(&ov_[i], 0, sizeof ov_[i]);
    ov_[i].hEvent = events_[i];
    BOOL ok = WriteFile(handle_, buffers_[i].data(), static_cast<DWORD>(bytes_), nullptr, &ov_[i]);
    pending_[i] = !ok && GetLastError() == ERROR_IO_PENDING;
    return pending_[i];
}

bool IoRing::Wait(size_t i, DWORD timeoutMs, DWORD* bytes, DWORD* error) {
    // After a time-out the request is still pending and may be waited for again; the outputs are
    // not written.
    if (WaitForSingleObject(events_[i], timeoutMs) != WAIT_OBJECT_0) return false;
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(handle_, &ov_[i], &n, TRUE);
    pending_[i] = false;
    if (bytes != nullptr) *bytes = n;
    // A failed or cancelled request also counts as finished: the result is true and only `error`
    // tells the difference.
    if (error != nullptr) *error = ok ? ERROR_SUCCESS : GetLastError();
    return true;
}

void IoRing::CancelAndDrain() {
    bool any = false;
    for (bool p : pending_) any = any || p;
    if (!any) return;
    CancelIo(handle_);
    for (size_t i = 0; i < ov_.size(); i++) {
        if (!pending_[i]) continue;
        DWORD n;
        // Cancelling only asks for an end; this blocks until the request has really let go of its
        // buffer.
        GetOverlappedResult(handle_, &ov_[i], &n, TRUE);
        pending_[i] = false;
    }
}

bool WriteDacParams(IQM610* m, uint16_t divider, uint8_t flags, uint32_t frameCount, uint16_t blockFrames,
                    int16_t zero0, int16_t zero1) {
    DacParamBlock b{};
    b.RateDivider = divider;
    b.Flags = flags;
    b.FrameCount = frameCount;
    b.BlockFrames = blockFrames;
    b.ZeroCode0 = zero0;
    b.ZeroCode1 = zero1;
    return m->WriteModuleMemory(reinterpret_cast<BYTE*>(&b), sizeof b, ModuleMemory::DacParamBlock);
}

std::string HelperPath() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "sim_helper";
    // readlink adds no terminator, hence the byte held back above.
    exe[n] = 0;
    std::string path(exe);
    // "/a/b/test" becomes "/a/b/sim_helper".
    return path.substr(0, path.rfind('/') + 1) + "sim_helper";
}

int RunHelper(const std::vector<std::string>& args, std::string* out) {
    std::string cmd = "'" + HelperPath() + "'";
    // The quotes keep spaces together in the shell; an argument must not itself contain a single
    // quote.
    for (const std::string& a : args) cmd += " '" + a + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[256];
    std::string text;
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    int status = pclose(p);
    if (out != nullptr) *out = text;
    // Death by a signal is reported as a shell does it: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Returns -2 when the pipe or the process cannot be created, apart from the -1 of a time-out. No
// shell is involved, so `pid` is the helper itself and arguments need no quoting.
int RunHelperFor(const std::vector<std::string>& args, int timeoutMs, std::string* out, long* pid) {
    std::string helper = HelperPath();
    std::vector<std::string> argv = {"sim_helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    // These pointers lead into argv's strings, so argv must not change from here on.
    for (std::string& a : argv) argp.push_back(&a[0]);
    argp.push_back(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -2;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t child = 0;
    int spawned = posix_spawn(&child, helper.c_str(), &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end open, read would never report the end of output.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return -2;
    }
    if (pid != nullptr) *pid = static_cast<long>(child);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    bool timedOut = false;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check above.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;  // end of output: the helper has exited (or closed it)
        text.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    if (timedOut) {
        kill(child, SIGKILL);
        // Collects the killed child, so that no zombie is left behind.
        waitpid(child, &status, 0);
        if (out != nullptr) *out = text;
        return -1;
    }
    // The output ended; the exit follows at once, or the helper is stuck behind it.
    while (waitpid(child, &status, WNOHANG) == 0) {
        // The same deadline covers both phases, so closing its output early gains the helper no
        // extra time.
        if (std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            if (out != nullptr) *out = text;
            return -1;
        }
        Sleep(5);
    }
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace simtest
