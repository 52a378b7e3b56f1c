// The vector loops' kernels: what each instruction-set file (resampler_sse2.cpp,
// resampler_avx2.cpp, resampler_avx512.cpp, each compiled for its set alone) offers the
// block loop in resampler_vector.cpp, and the dispatch (resampler_dispatch.cpp) that picks
// one set once for the processor.
//
// The vector loops cover 16-bit input to 16-bit two-channel output (two channels, or one
// copied to both). Input frames are decoded a block at a time into one array ("plane") of
// internal samples per channel, preceded by the three newest history samples, so that the
// history of an output frame in input interval m is the four samples from index m.
#pragma once

#include <cstdint>

#include "wavplayer/resampler.h"

constexpr uint32_t VectorBlock = 2048;  // input frames decoded at a time
constexpr uint32_t VectorLead = 3;      // history samples ahead of the block
constexpr uint32_t VectorPad = 16;      // readable samples past the block (16-wide windows)

// The 16-bit input layouts, decoded as the readers decode them: sample * 256, or the two
// samples' sum * 128.
enum VectorInput : unsigned { StereoInput = 0, MonoInput = 1, AverageInput = 2 };

// Decodes n input frames from p into the planes from index VectorLead on.
typedef void (*VectorDecode)(const unsigned char* p, uint32_t n, int32_t* const* planes);

// Writes `frames` output frames (a whole number of lanes) from interval m, fraction t on:
// 16-bit two-channel frames. `out` is aligned to the vector width; the stores bypass the
// cache (the block is far larger than any cache and is not read back here), so no line is
// read before it is written.
typedef void (*VectorEmit)(int32_t* const* planes, uint32_t m, uint32_t t, uint32_t step,
                           uint32_t frames, unsigned char* out);

struct VectorKernels {
    unsigned set;              // a ResamplerVectorSet
    uint32_t lanes;            // output frames per vector
    uint32_t maxStep;          // the largest step (8.24) its emitters handle
    VectorDecode decode[3];    // by VectorInput
    VectorEmit emit[2];        // by channels - 1: one channel copied to both, two channels
};

// One per instruction-set file. The build compiles a file only where the target and the
// compiler take its set, and tells the dispatch which it compiled by defining
// M24_RESAMPLER_SSE2, M24_RESAMPLER_AVX2 and M24_RESAMPLER_AVX512.
extern const VectorKernels ResamplerSse2Kernels;
extern const VectorKernels ResamplerAvx2Kernels;
extern const VectorKernels ResamplerAvx512Kernels;

// The kernels to use for this step: the best set present, in the build and at or below the
// ceiling whose emitters take the step; null for the scalar loop.
const VectorKernels* ResamplerVectorKernels(uint32_t step);
