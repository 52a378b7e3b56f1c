// WAV file bytes for the tests of this folder: a 16-bit stereo 44100 frames/s format chunk
// and a data chunk of a sine pair.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "test_util.h"

namespace wavbytes {

inline std::string ChunkHeader(const char* id, uint32_t size) {
    std::string s(id, 4);
    e2e::PutLe32(s, size);
    return s;
}

inline std::string FormatChunk() {
    std::string s = ChunkHeader("fmt ", 16);
    e2e::PutLe16(s, 1);
    e2e::PutLe16(s, 2);
    e2e::PutLe32(s, 44100);
    e2e::PutLe32(s, 44100 * 4);
    e2e::PutLe16(s, 4);
    e2e::PutLe16(s, 16);
    return s;
}

inline std::string DataChunk(uint32_t frames) {
    std::string s = ChunkHeader("data", frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const double v = std::sin(2 * M_PI * 441.0 * i / 44100);
        e2e::PutLe16(s, static_cast<uint16_t>(static_cast<int16_t>(12000 * v)));
        e2e::PutLe16(s, static_cast<uint16_t>(static_cast<int16_t>(-8000 * v)));
    }
    return s;
}

inline std::string RiffHeader(uint64_t fileSize) {
    std::string s = "RIFF";
    e2e::PutLe32(s, static_cast<uint32_t>(fileSize - 8));
    return s + "WAVE";
}

// A whole small file.
inline std::string SmallFile(uint32_t frames) {
    const std::string data = DataChunk(frames);
    return RiffHeader(12 + 24 + data.size()) + FormatChunk() + data;
}

}  // namespace wavbytes
