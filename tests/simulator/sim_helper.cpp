// A small program for the simulator tests that need a second process.
//   sim_helper hold FILE        open slot 0, write the process number into FILE, wait for
//                               end of input, release
//   sim_helper try-open         print 1 if OpenModule(0) succeeds, else 0 and the error text
//   sim_helper flash-fill BYTE  write the whole user flash with BYTE
//   sim_helper flash-first      print the first user-flash byte
//   sim_helper exit-streaming   stream the DAC and TTL, then exit from another thread
//                               without ReleaseInstance
//   sim_helper capture-limited BYTES
//                               stream the DAC for 0.6 s in a process whose files may not
//                               grow beyond BYTES (SIGXFSZ ignored), standard error on
//                               standard output, then release
//   sim_helper stream           stream the ADC through four overlapped reads, print
//                               "streaming" once started, go on until killed
//   sim_helper stream-ms MS     the same for MS milliseconds, then release; standard error
//                               on standard output
//   sim_helper ttl-limited BYTES N
//                               N changes of the TTL outputs in a process whose files may
//                               not grow beyond BYTES (SIGXFSZ ignored), standard error on
//                               standard output, then release
//   sim_helper exit-while-calling
//                               two more threads call the library without pause while the
//                               main thread exits, module open, without ReleaseInstance;
//                               standard error on standard output
#include "devaccess/qusbapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

IQM610* OpenSlot0() {
    IQM610* m = static_cast<IQM610*>(CreateQInstance("m610"));
    if (m == nullptr) {
        std::printf("no instance\n");
        std::exit(2);
    }
    if (!m->OpenModule(0)) {
        LAST_ERROR_INFO info{};
        m->GetLastErrorText(&info);
        std::printf("0 %s\n", info.ErrorText);
        m->ReleaseInstance();
        std::exit(3);
    }
    return m;
}

// Cyclic DAC output of the four frames (1, -1) .. (4, -4) at 100000 frames per second.
int StartCyclicDac(IQM610* m) {
    DacParamBlock b{};
    b.RateDivider = 1;
    b.Flags = DacFlagAlwaysSet | DacFlagCyclic;
    b.BlockFrames = 4;
    static int16_t frames[8] = {1, -1, 2, -2, 3, -3, 4, -4};
    static OVERLAPPED ov{};
    HANDLE h = m->GetModuleHandle();
    if (!m->WriteModuleMemory(reinterpret_cast<BYTE*>(&b), sizeof b, ModuleMemory::DacParamBlock)) return 4;
    if (WriteFile(h, frames, sizeof frames, nullptr, &ov) || GetLastError() != ERROR_IO_PENDING) return 5;
    DWORD n;
    if (!GetOverlappedResult(h, &ov, &n, TRUE)) return 6;
    if (!m->START_DAC()) return 7;
    return 0;
}

// Streams the ADC (one channel, 100 kHz) through four overlapped reads of 320 samples
// until `ms` milliseconds have passed (forever when negative).
int StreamAdc(IQM610* m, int ms, bool announce) {
    HANDLE h = m->GetModuleHandle();
    ADC_PARS p{};
    p.ChannelCount = 1;
    p.AdcRate = 100.0;
    if (!m->SET_ADC_PARS(&p)) return 4;
    static int16_t buffers[4][320];
    static OVERLAPPED ov[4];
    for (int i = 0; i < 4; i++) {
        if (ReadFile(h, buffers[i], sizeof buffers[i], nullptr, &ov[i]) || GetLastError() != ERROR_IO_PENDING) return 5;
    }
    if (!m->START_ADC()) return 6;
    if (announce) {
        std::printf("streaming\n");
        std::fflush(stdout);
    }
    DWORD start = GetTickCount();
    for (int i = 0; ms < 0 || GetTickCount() - start < static_cast<DWORD>(ms); i = (i + 1) % 4) {
        DWORD n;
        if (!GetOverlappedResult(h, &ov[i], &n, TRUE)) return 7;
        if (ReadFile(h, buffers[i], sizeof buffers[i], nullptr, &ov[i]) || GetLastError() != ERROR_IO_PENDING) return 8;
    }
    m->STOP_ADC();
    CancelIo(h);
    for (OVERLAPPED& o : ov) {
        DWORD n;
        GetOverlappedResult(h, &o, &n, TRUE);
    }
    return 0;
}

// Files may not grow beyond `bytes`; a write past it fails (EFBIG) instead of killing.
bool LimitFileSize(const char* bytes) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = std::strtoull(bytes, nullptr, 10);
    // A coverage build writes its counters at exit like any file: cut short by the limit,
    // they would spoil the counts of every later run. So this process writes them to a
    // scratch folder that no report reads (named by the coverage test preset).
    if (const char* scratch = getenv("M24_COVERAGE_SCRATCH")) {
        setenv("GCOV_PREFIX", (std::string(scratch) + "/" + std::to_string(getpid())).c_str(), 1);
        setenv("GCOV_ERROR_FILE", "/dev/null", 1);
    }
    signal(SIGXFSZ, SIG_IGN);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "hold") {
        IQM610* m = OpenSlot0();
        if (argc > 2) {
            // Tells the test the module is open, and by which process.
            std::string tmp = std::string(argv[2]) + ".tmp";
            FILE* f = std::fopen(tmp.c_str(), "w");
            std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
            std::fclose(f);
            std::rename(tmp.c_str(), argv[2]);
        }
        while (std::getchar() != EOF) {
        }
        m->ReleaseInstance();
        return 0;
    }
    if (cmd == "try-open") {
        IQM610* m = OpenSlot0();
        std::printf("1\n");
        m->ReleaseInstance();
        return 0;
    }
    if (cmd == "flash-fill" && argc > 2) {
        IQM610* m = OpenSlot0();
        std::vector<BYTE> flash(UserFlashSize, static_cast<BYTE>(std::strtoul(argv[2], nullptr, 0)));
        bool ok = m->ENABLE_FLASH_WRITE(1) && m->WRITE_USER_FLASH(flash.data()) && m->ENABLE_FLASH_WRITE(0);
        m->ReleaseInstance();
        return ok ? 0 : 1;
    }
    if (cmd == "flash-first") {
        IQM610* m = OpenSlot0();
        std::vector<BYTE> flash(UserFlashSize);
        bool ok = m->READ_USER_FLASH(flash.data());
        std::printf("%u\n", static_cast<unsigned>(flash[0]));
        m->ReleaseInstance();
        return ok ? 0 : 1;
    }
    if (cmd == "exit-streaming") {
        IQM610* m = OpenSlot0();
        if (int e = StartCyclicDac(m)) return e;
        if (!m->ENABLE_TTL_OUT(1) || !m->TTL_OUT(0x00A5)) return 7;
        Sleep(300);
        // Like a program's abort path: exit from a thread other than main, module left open.
        std::thread([] { std::exit(0); }).join();
    }
    if (cmd == "capture-limited" && argc > 2) {
        if (!LimitFileSize(argv[2]) || dup2(1, 2) < 0) return 8;
        setvbuf(stdout, nullptr, _IONBF, 0);
        IQM610* m = OpenSlot0();
        if (int e = StartCyclicDac(m)) return e;
        Sleep(600);
        m->ReleaseInstance();
        return 0;
    }
    if (cmd == "stream") return StreamAdc(OpenSlot0(), -1, true);
    if (cmd == "stream-ms" && argc > 2) {
        if (dup2(1, 2) < 0) return 8;
        setvbuf(stdout, nullptr, _IONBF, 0);
        IQM610* m = OpenSlot0();
        int e = StreamAdc(m, std::atoi(argv[2]), false);
        m->ReleaseInstance();
        return e;
    }
    if (cmd == "ttl-limited" && argc > 3) {
        if (!LimitFileSize(argv[2]) || dup2(1, 2) < 0) return 8;
        setvbuf(stdout, nullptr, _IONBF, 0);
        IQM610* m = OpenSlot0();
        if (!m->ENABLE_TTL_OUT(1)) return 4;
        for (int i = 1, n = std::atoi(argv[3]); i <= n; i++) {
            if (!m->TTL_OUT(static_cast<WORD>(i))) return 5;
        }
        m->ReleaseInstance();
        return 0;
    }
    if (cmd == "exit-while-calling") {
        if (dup2(1, 2) < 0) return 8;
        setvbuf(stdout, nullptr, _IONBF, 0);
        IQM610* m = OpenSlot0();
        if (!m->ENABLE_TTL_OUT(1) || !m->TTL_OUT(0x005A)) return 4;
        // Never released, never joined: exit finds these threads inside one call or another,
        // the interface's lock and the library's taken again the moment they come free.
        std::thread([m] {
            for (WORD in = 0;;) m->TTL_IN(&in);
        }).detach();
        std::thread([] {
            for (;;) GetDllVersion();
        }).detach();
        Sleep(200);
        std::exit(0);
    }
    return 9;
}
