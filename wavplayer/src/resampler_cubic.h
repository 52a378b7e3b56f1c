// The cubic's integer arithmetic, shared by the general loop, the scalar loop and the
// vector loops' ends: coefficients of one interval, the Horner evaluation with its rounding
// and clamp, and the history shift. Every loop gives the same bits because every loop
// evaluates through these (the vector sets reproduce them lane by lane).
//
// Internal linkage on purpose: the instruction-set files include this under their own
// compiler flags, and a shared out-of-line copy could otherwise carry their instructions
// into code that runs on any processor.
#pragma once

#include <cstdint>

#include "wavplayer/resampler.h"

namespace {

constexpr int32_t SampleMin = -8388608;
constexpr int32_t SampleMax = 8388607;
constexpr int32_t Half = 8388608;                  // 0.5 in 8.24, for rounding
constexpr uint32_t Fraction = ResamplerOne - 1;    // the fraction bits of an 8.24 position

// One stage of the Horner evaluation: (c * t + 0.5) >> 24, low 32 bits.
inline int32_t f_Stage(int32_t c, int32_t t) {
    return static_cast<int32_t>((static_cast<int64_t>(c) * t + Half) >> 24);
}

// The cubic's coefficients for one interval, computed once and used for every output
// frame that falls into it.
struct Cubic {
    int32_t a3, a2, a1, twoY1;
};

inline Cubic f_Coefficients(const int32_t* y) {
    Cubic k;
    k.a3 = -y[0] + 3 * y[1] - 3 * y[2] + y[3];
    k.a2 = 2 * y[0] - 5 * y[1] + 4 * y[2] - y[3];
    k.a1 = y[2] - y[0];
    k.twoY1 = 2 * y[1];
    return k;
}

inline int32_t f_Evaluate(const Cubic& k, int32_t t) {
    int32_t s1 = f_Stage(k.a3, t);
    int32_t s2 = f_Stage(k.a2 + s1, t);
    int32_t s3 = f_Stage(k.a1 + s2, t);
    int32_t r = (s3 + k.twoY1) / 2;
    if (r < SampleMin) r = SampleMin;
    if (r > SampleMax) r = SampleMax;
    return r;
}

inline void f_Shift(int32_t* y, int32_t sample) {
    y[0] = y[1];
    y[1] = y[2];
    y[2] = y[3];
    y[3] = sample;
}

}  // namespace
