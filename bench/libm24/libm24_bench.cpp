// libm24_bench: streams inputs 0 and 1 of a simulated M610 at 50000 frames per second
// (100 kHz over the two channels, adc_record's rate) through m24_adc_read into one buffer
// for SECONDS (default 60), checks that every frame is the next one of the counting
// inputs, and prints the overruns and the process's own CPU time (getrusage: user + system,
// every thread, the simulated module's included) per second of data.
//
//   libm24_bench [SECONDS] [FRAMES_PER_READ] [BLOCK_FRAMES]
//
// BLOCK_FRAMES is the configuration's block_frames: frames per transfer (0, the default: the
// library's choice, about 10 ms).
//
// The simulated module is configured here (a counting input on each channel, the library
// version libm24 takes), in a temporary folder that is removed at the end. Exit status 0
// when no frame was lost or out of order, 1 otherwise.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "m24/m24.h"
#include "test_util.h"

static double f_CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const size_t perRead = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 5000;
    const unsigned blockFrames = argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 0;
    const double frameRate = 50000.0;
    if (!(seconds > 0) || perRead == 0) {
        std::fprintf(stderr, "usage: libm24_bench [SECONDS] [FRAMES_PER_READ] [BLOCK_FRAMES]\n");
        return 2;
    }
    const std::string dir = e2e::MakeTempDir("libm24_bench");
    const std::string config = dir + "/sim.toml";
    FILE* f = std::fopen(config.c_str(), "w");
    if (f == nullptr) return 2;
    std::fprintf(f,
                 "library_version = \"3.4\"\n[[module]]\nslot = 0\nmodel = \"M610\"\n"
                 "[[module.input]]\nchannel = 0\nkind = \"counter\"\n"
                 "[[module.input]]\nchannel = 1\nkind = \"counter\"\nstart = 20000\n");
    std::fclose(f);
    setenv("M24SIM_CONFIG", config.c_str(), 1);
    setenv("M24SIM_STATE_DIR", (dir + "/state").c_str(), 1);

    m24_module* m = nullptr;
    int status = m24_open(&m, M24_ANY_SLOT);
    if (status != M24_OK) {
        std::fprintf(stderr, "m24_open: %s\n", m24_status_text(status));
        return 2;
    }
    m24_adc_config c = {};
    c.channel_count = 2;
    c.channels[0] = 0;
    c.channels[1] = 1;
    c.frame_rate = frameRate;
    c.block_frames = blockFrames;
    double actual = 0;
    if ((status = m24_adc_configure(m, &c, &actual)) != M24_OK || (status = m24_adc_start(m)) != M24_OK) {
        std::fprintf(stderr, "start: %s\n", m24_status_text(status));
        return 2;
    }
    std::vector<int16_t> buffer(2 * perRead);
    const int64_t framesWanted = static_cast<int64_t>(seconds * actual);
    int64_t frames = 0, holes = 0, disorder = 0;
    const double cpu0 = f_CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    while (frames < framesWanted) {
        size_t got = 0;
        int64_t lost = 0;
        status = m24_adc_read(m, buffer.data(), perRead, &got, &lost, 5000);
        for (size_t k = 0; k < got; k++, frames++) {
            if (buffer[2 * k] != static_cast<int16_t>(frames) ||
                buffer[2 * k + 1] != static_cast<int16_t>(20000 + frames))
                disorder++;
        }
        if (status == M24_ERR_OVERRUN) {
            holes++;
            frames += lost / 2;
        } else if (status != M24_OK) {
            std::fprintf(stderr, "m24_adc_read: %s\n", m24_status_text(status));
            break;
        }
    }
    const double cpu1 = f_CpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m24_adc_ledger l;
    m24_adc_stop(m, &l);
    m24_close(m);
    std::string rm = std::string("rm -rf '") + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());

    const double dataSeconds = static_cast<double>(l.delivered) / 2.0 / actual;
    std::printf("libm24: %.0f frames/s x 2 channels, %lld frames delivered (%.2f s of data in %.2f s), %zu frames per read, "
                "block_frames %u\n",
                actual, static_cast<long long>(l.delivered / 2), dataSeconds, wall, perRead, blockFrames);
    std::printf("libm24: overruns %lld samples in %lld holes, frames out of order %lld, ledger %s\n",
                static_cast<long long>(l.overruns), static_cast<long long>(l.holes), static_cast<long long>(disorder),
                l.consistent ? "consistent" : "NOT consistent");
    std::printf("libm24: process CPU %.3f s, %.2f ms per second of data (%.3f %% of one core)\n", cpu1 - cpu0,
                1000.0 * (cpu1 - cpu0) / dataSeconds, 100.0 * (cpu1 - cpu0) / dataSeconds);
    return l.overruns == 0 && disorder == 0 && status == M24_OK ? 0 : 1;
}
