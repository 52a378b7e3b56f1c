// WAV file bytes for the tests of this folder: a 16-bit stereo 44100 frames/s format chunk
// and a data chunk of a sine pair.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "test_util.h"

namespace wavbytes {

// The header of a chunk of `size` bytes (for a chunk too large to build whole).
inline std::string ChunkHeader(const char* id, uint32_t size) {
    std::string s(id, 4);
    e2e::PutLe32(s, size);
    return s;
}

inline std::string FormatChunk() { return e2e::WavChunk("fmt ", e2e::WavFormat(1, 2, 44100, 16)); }

inline std::string DataChunk(uint32_t frames) {
    std::string samples;
    for (uint32_t i = 0; i < frames; ++i) {
        const double v = std::sin(2 * M_PI * 441.0 * i / 44100);
        e2e::PutLe16(samples, static_cast<uint16_t>(static_cast<int16_t>(12000 * v)));
        e2e::PutLe16(samples, static_cast<uint16_t>(static_cast<int16_t>(-8000 * v)));
    }
    return e2e::WavChunk("data", samples);
}

// The first 12 bytes of a file of `fileSize` bytes (for a file too large to build whole).
inline std::string RiffHeader(uint64_t fileSize) {
    std::string s = "RIFF";
    e2e::PutLe32(s, static_cast<uint32_t>(fileSize - 8));
    return s + "WAVE";
}

// A whole small file.
inline std::string SmallFile(uint32_t frames) { return e2e::WavRiff<std::string>({FormatChunk(), DataChunk(frames)}); }

}  // namespace wavbytes
