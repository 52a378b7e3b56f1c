// Sample-rate conversion by 4-point cubic (Catmull-Rom) interpolation in integer
// arithmetic, with 8.24 fixed-point positions, and the frame readers and writers that
// move frames between byte buffers and the resampler.
//
// Internal samples are signed 32-bit values on a 24-bit scale (-8388608 .. 8388607).
// A frame is one or two internal samples, channel 0 first.
#pragma once

#include <cstdint>

// One byte buffer seen by a frame reader or writer.
struct SampleCursor {
    unsigned char* base;  // start of the buffer
    int full;             // set to 1 when the next frame does not fit; never cleared here
    uint32_t stride;      // bytes per frame
    uint32_t offset;      // bytes consumed (reader) or produced (writer) so far
    uint32_t limit;       // usable bytes from base
};

// Both return 1 when one frame moved and offset advanced by stride; 0 when
// offset + stride would exceed limit, in which case full is set and nothing moves.
typedef int (*FrameReader)(SampleCursor* cursor, int32_t* frame);
typedef int (*FrameWriter)(SampleCursor* cursor, const int32_t* frame);

struct Resampler {
    int32_t history[2][4];       // per channel y0..y3, oldest first
    FrameReader fetch;
    FrameWriter store;
    SampleCursor* fetchCursor;
    SampleCursor* storeCursor;
    uint32_t step;               // input frames per output frame, 8.24
    int32_t position;            // next output position, 8.24, measured from y1
    uint32_t channels;           // 1 or 2; 0 = must not run
    uint32_t primed;             // input frames taken in before the steady state (0..2)
};

constexpr uint32_t ResamplerOne = 16777216;  // 1.0 in 8.24

// Interpolates between y[1] (t = 0) and y[2] (t = 16777216); the result is clamped
// to the 24-bit range.
int32_t CubicInterpolate(const int32_t* y, int32_t t);

// Returns 1 on success; 0 (and channels = 0) when channels is not 1 or 2, a function is
// missing, a rate is 0 or one rate is more than 100 times the other.
int ResamplerInit(Resampler* r, FrameReader fetch, SampleCursor* fetchCursor, FrameWriter store,
                  SampleCursor* storeCursor, uint32_t channels, uint32_t inRate, uint32_t outRate);
// Takes frames until the reader refuses one; emits the output frames that lie between
// the input frames seen so far. Position and history carry over to the next call.
void ResamplerProcess(Resampler* r);
// Emits the output frames of the last input interval, up to the last input frame.
void ResamplerFinish(Resampler* r);
// Upper bound of the output frames for `frames` input frames; 0 when an argument is 0
// or the bound does not fit in 32 bits.
uint32_t ResampledCapacity(uint32_t frames, uint32_t inRate, uint32_t outRate);

// Instruction sets of the steady-state loops from 16-bit input to 16-bit two-channel output
// (two channels, or one copied to both). Every set gives the same bits as the scalar loop.
enum ResamplerVectorSet : unsigned {
    RESAMPLER_SCALAR = 0,
    RESAMPLER_SSE2 = 1,
    RESAMPLER_AVX2 = 2,
    RESAMPLER_AVX512 = 3,  // AVX-512 foundation and byte/word instructions
};
// From now on uses no set above `ceiling` (RESAMPLER_AVX512 at start: the best present), for
// comparing the loops in tests and benchmarks. Returns the set that will be used: the best
// this processor and build offer up to the ceiling.
unsigned ResamplerLimitVectorSet(unsigned ceiling);

// Frame readers: unsigned 8-bit, signed 16-bit and signed 24-bit little-endian input.
int ReadMono8(SampleCursor* c, int32_t* frame);
int ReadAverage8(SampleCursor* c, int32_t* frame);
int ReadStereo8(SampleCursor* c, int32_t* frame);
int ReadMono16(SampleCursor* c, int32_t* frame);
int ReadAverage16(SampleCursor* c, int32_t* frame);
int ReadStereo16(SampleCursor* c, int32_t* frame);
int ReadMono24(SampleCursor* c, int32_t* frame);
int ReadAverage24(SampleCursor* c, int32_t* frame);
int ReadStereo24(SampleCursor* c, int32_t* frame);

// Frame writers: signed 16-bit output, or signed 32-bit output with the signal in the
// top 24 bits.
int WriteMono16(SampleCursor* c, const int32_t* frame);
int WriteCopy16(SampleCursor* c, const int32_t* frame);
int WriteStereo16(SampleCursor* c, const int32_t* frame);
int WriteMono32(SampleCursor* c, const int32_t* frame);
int WriteCopy32(SampleCursor* c, const int32_t* frame);
int WriteStereo32(SampleCursor* c, const int32_t* frame);

struct InputFormat {
    uint32_t bits;
    uint32_t bytes;         // per sample
    FrameReader mono;       // one channel
    FrameReader average;    // two channels averaged into one
    FrameReader stereo;     // two channels
};

struct OutputFormat {
    uint32_t bits;
    uint32_t bytes;         // per sample
    FrameWriter mono;       // one channel
    FrameWriter copy;       // one channel copied to both
    FrameWriter stereo;     // two channels
};

// Looked up by bits per sample: 8, 16, 24 in; 16, 20, 24, 32 out. Null when absent.
const InputFormat* FindInputFormat(uint32_t bits);
const OutputFormat* FindOutputFormat(uint32_t bits);
