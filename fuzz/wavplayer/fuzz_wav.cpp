// libFuzzer entry for the WAV loader. The first four bytes choose the call's arguments
// (channel mode, output width, output rate, memory image or file); the rest is the file.
// A memory image is loaded with the vector loops up to the set the fourth byte's high bits
// choose (AVX-512, AVX2 or SSE2, as far as present); one that loads is loaded again with
// the scalar loops alone, which must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <unistd.h>

#include "wavplayer/resampler.h"
#include "wavplayer/wavfile.h"

namespace {
const int Widths[8] = {16, 20, 24, 32, 16, 16, 8, 0};
const uint32_t Rates[16] = {50000, 44100, 48000, 8000, 96000, 22050, 1, 2,
                            100, 400, 5000000, 0, 50000, 50000, 11025, 192000};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int mode = data[0] % 4 == 3 ? static_cast<int8_t>(data[0]) : data[0] % 4;
    const int bits = Widths[data[1] % 8];
    const uint32_t rate = Rates[data[2] % 16];
    void* buffer = reinterpret_cast<void*>(1);
    uint32_t bytes = 7;
    const unsigned ceiling = RESAMPLER_AVX512 - (data[3] >> 4) % 3;
    unsigned code;
    if (data[3] % 16 == 0) {
        // Now and then through a real file, for the file calls' side of the loader.
        static char path[4096];
        if (!path[0]) {
            const char* tmp = getenv("TMPDIR");
            snprintf(path, sizeof(path), "%s/fuzz_wav.%d.wav", tmp != nullptr && *tmp != 0 ? tmp : "/tmp",
                     static_cast<int>(getpid()));
        }
        FILE* f = fopen(path, "wb");
        if (!f) abort();
        if (size > 4) fwrite(data + 4, 1, size - 4, f);
        fclose(f);
        code = LoadWavFile(path, mode, bits, rate, &buffer, &bytes);
        unlink(path);
    } else {
        ResamplerLimitVectorSet(ceiling);
        code = LoadWavMemory(data + 4, size - 4, mode, bits, rate, &buffer, &bytes);
    }
    if (code == WAV_OK) {
        // The block must hold every byte reported; touching them lets ASan check it.
        volatile unsigned char sum = 0;
        for (uint32_t i = 0; i < bytes; ++i) sum = static_cast<unsigned char>(sum + static_cast<unsigned char*>(buffer)[i]);
        if (data[3] % 16 != 0 && ResamplerLimitVectorSet(ceiling) != RESAMPLER_SCALAR) {
            void* scalar = nullptr;
            uint32_t scalarBytes = 0;
            ResamplerLimitVectorSet(RESAMPLER_SCALAR);
            unsigned again = LoadWavMemory(data + 4, size - 4, mode, bits, rate, &scalar, &scalarBytes);
            if (again != WAV_OK || scalarBytes != bytes || memcmp(scalar, buffer, bytes) != 0) abort();
            free(scalar);
        }
        free(buffer);
    } else if (code == WAV_BAD_OUTPUT_BITS || code == WAV_BAD_OUTPUT_RATE) {
        if (buffer != reinterpret_cast<void*>(1) || bytes != 7) abort();
    } else if (buffer != nullptr || bytes != 0 || code > WAV_RESAMPLE_FAILED) {
        abort();
    }
    ResamplerLimitVectorSet(RESAMPLER_AVX512);
    return 0;
}
