// Loads a whole PCM WAV file and converts it into one memory block at the requested
// frame rate, channel layout and sample width.
#pragma once

#include <cstddef>
#include <cstdint>

enum WavError : unsigned {
    WAV_OK = 0,
    WAV_INVALID_PARAMETER = 1,
    WAV_FILE_NOT_FOUND = 2,
    WAV_READ_ERROR = 3,
    WAV_NOT_WAV = 4,
    WAV_FMT_NOT_FIRST = 5,
    WAV_NOT_PCM = 6,
    WAV_NO_MEMORY = 7,
    WAV_NO_DATA = 8,
    WAV_BAD_CHANNELS = 9,
    WAV_BAD_FILE_BITS = 10,
    WAV_BAD_OUTPUT_BITS = 11,
    WAV_BAD_FILE_RATE = 12,
    WAV_BAD_OUTPUT_RATE = 13,
    WAV_BUFFER_EXHAUSTED = 14,
    WAV_RESAMPLE_FAILED = 15,
};

// channelMode: 0 = one output channel (a stereo file is averaged); 2 = two channels,
// a stereo file keeps its channels; any other value = two channels carrying the same
// signal. outBits: 16 (signed 16-bit samples) or 20, 24, 32 (signed 32-bit samples,
// signal in the top 24 bits). On success *outBuffer is a malloc'ed block for the caller
// to free and *outBytes the bytes produced; on failure nothing is held and (once the
// arguments passed their checks) *outBuffer is null and *outBytes 0.
unsigned LoadWavFile(const char* path, int channelMode, int outBits, uint32_t outRate,
                     void** outBuffer, uint32_t* outBytes);

// The same, on a file image already in memory.
unsigned LoadWavMemory(const void* data, size_t size, int channelMode, int outBits,
                       uint32_t outRate, void** outBuffer, uint32_t* outBytes);

// Constant text for a code; "Unknown error" above 15.
const char* WavErrorText(unsigned code);
