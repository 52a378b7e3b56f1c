// The vector kernels written once over a lane type V, which each instruction-set file
// defines with its own intrinsics and includes this under its own compiler flags:
//
//   Vec                       the vector type; Lanes 32-bit lanes
//   Add, Sub, And             lane-wise, 32-bit, wrapping
//   ShiftLeft<n>, ShiftRight<n> (arithmetic), ShiftRightLogical<n>
//   Set1(x)                   x in every lane
//   Load(p), Store(p, v)      unaligned, Lanes 32-bit words
//   LoadMono(p)               Lanes signed 16-bit samples from p, each times 256
//   Weights, Prepare(t)       what Stage needs of the fractions t, prepared once
//   Stage(c, w)               (c * t + 0.5) >> 24, low 32 bits, per lane
//   StreamFrames(out, l, r)   Lanes 16-bit two-channel frames from the 16-bit-scale values
//                             l and r (saturated), stored past the cache; Fence() after
//   LaneSteps(step), Pick(window, index)   for the window kernels (step <= 1.0) only
//
// The arithmetic is that of f_Evaluate in resampler_cubic.h lane by lane, ending on the
// 16-bit scale. Internal linkage, as in resampler_cubic.h.
#pragma once

#include <cstdint>

#include "resampler_cubic.h"
#include "resampler_frames.h"
#include "resampler_vector.h"

namespace {

// N independent sets of Lanes output samples, advanced stage by stage together so that the
// processor always has unrelated work beside each chain of dependent products. In set k,
// y[k][i] holds history sample yi and t[k] the fraction of each lane; out[k] is the result
// on the 16-bit scale before saturation.
//
// a3 and a2 are formed as 3 * (y1 - y2) + y3 - y0 and y0 - 2 * y1 + y2 - a3, which equal
// f_Coefficients' sums in wrapping arithmetic. A 16-bit result is the clamped value shifted
// right by 8, which equals the unclamped value shifted right by 8 and saturated to 16 bits,
// as StreamFrames does; the halving toward zero and that shift are one shift by 9 after the
// rounding.
template <class V, unsigned N>
inline void f_Interpolate(const typename V::Vec (*y)[4], const typename V::Vec* t, typename V::Vec* out) {
    typedef typename V::Vec Vec;
    typename V::Weights w[N];
    Vec a2[N], a1[N], s[N];
    for (unsigned k = 0; k < N; ++k) {
        w[k] = V::Prepare(t[k]);
        const Vec d = V::Sub(y[k][1], y[k][2]);
        const Vec a3 = V::Add(V::Sub(y[k][3], y[k][0]), V::Add(d, V::Add(d, d)));
        a2[k] = V::Sub(V::Sub(V::Add(y[k][0], y[k][2]), V::Add(y[k][1], y[k][1])), a3);
        a1[k] = V::Sub(y[k][2], y[k][0]);
        s[k] = a3;
    }
    for (unsigned k = 0; k < N; ++k) s[k] = V::Stage(s[k], w[k]);
    for (unsigned k = 0; k < N; ++k) s[k] = V::Stage(V::Add(a2[k], s[k]), w[k]);
    for (unsigned k = 0; k < N; ++k) s[k] = V::Stage(V::Add(a1[k], s[k]), w[k]);
    for (unsigned k = 0; k < N; ++k) {
        const Vec r = V::Add(s[k], V::Add(y[k][1], y[k][1]));
        out[k] = V::template ShiftRight<9>(V::Add(r, V::template ShiftRightLogical<31>(r)));
    }
}

// The frames a block's vectors leave, one at a time, as the readers decode them.
template <VectorInput Input>
inline void f_DecodeTail(const unsigned char* p, uint32_t from, uint32_t n, int32_t* x0, int32_t* x1) {
    const uint32_t stride = Input == MonoInput ? 2 : 4;
    int32_t frame[2] = {0, 0};
    for (uint32_t i = from; i < n; ++i) {
        const unsigned char* q = p + stride * i;
        if (Input == StereoInput) f_Stereo16(q, frame), x1[i] = frame[1];
        if (Input == MonoInput) f_Mono16(q, frame);
        if (Input == AverageInput) f_Average16(q, frame);
        x0[i] = frame[0];
    }
}

// A VectorDecode, Lanes frames at a time. In the vectors a frame's 32-bit word holds
// channel 0 low and channel 1 high: channel 0 times 256 is the word shifted left by 16 and
// back right by 8 (arithmetic), channel 1 times 256 the word with its low half cleared
// shifted right by 8; the sum times 128 is both shifted by 9 instead.
template <class V, VectorInput Input>
void f_DecodeBlock(const unsigned char* p, uint32_t n, int32_t* const* planes) {
    typedef typename V::Vec Vec;
    int32_t* x0 = planes[0] + VectorLead;
    int32_t* x1 = planes[1] + VectorLead;
    const uint32_t stride = Input == MonoInput ? 2 : 4;
    const uint32_t whole = n - n % V::Lanes;
    const Vec high = V::Set1(static_cast<int32_t>(0xFFFF0000u));
    for (uint32_t i = 0; i < whole; i += V::Lanes) {
        const unsigned char* q = p + stride * i;
        if (Input == MonoInput) {
            V::Store(x0 + i, V::LoadMono(q));
            continue;
        }
        const Vec v = V::Load(q);
        const Vec left = V::template ShiftLeft<16>(v), right = V::And(v, high);
        if (Input == AverageInput) {
            V::Store(x0 + i, V::Add(V::template ShiftRight<9>(left), V::template ShiftRight<9>(right)));
        } else {
            V::Store(x0 + i, V::template ShiftRight<8>(left));
            V::Store(x1 + i, V::template ShiftRight<8>(right));
        }
    }
    f_DecodeTail<Input>(p, whole, n, x0, x1);
}

// Lanes output frames `Groups` times over, from interval m, fraction t on, advancing both.
// For step <= 1.0 only: Lanes consecutive output frames then lie in at most Lanes
// consecutive intervals, and each history sample is picked out of one Lanes-sample window.
//
// No vector crosses this function's boundary: a function that takes one may return with
// the upper halves of the vector registers in use, which slows every SSE instruction the
// process runs afterwards.
template <class V, unsigned Channels, unsigned Groups>
__attribute__((always_inline)) inline void f_EmitWindowGroups(int32_t* const* planes, uint32_t& m, uint32_t& t, uint32_t step,
                               unsigned char* out) {
    typedef typename V::Vec Vec;
    const Vec steps = V::LaneSteps(step);
    const Vec fraction = V::Set1(static_cast<int32_t>(Fraction));
    Vec y[Groups * Channels][4], tv[Groups * Channels], v[Groups * Channels];
    for (unsigned g = 0; g < Groups; ++g) {
        const Vec a = V::Add(V::Set1(static_cast<int32_t>(t)), steps);
        const Vec interval = V::template ShiftRightLogical<24>(a);  // 0..Lanes-1, counted from m
        for (unsigned c = 0; c < Channels; ++c) {
            const int32_t* x = planes[c] + m;
            tv[g * Channels + c] = V::And(a, fraction);
            for (int i = 0; i < 4; ++i) y[g * Channels + c][i] = V::Pick(V::Load(x + i), interval);
        }
        t += V::Lanes * step;
        m += t >> 24;
        t &= Fraction;
    }
    f_Interpolate<V, Groups * Channels>(y, tv, v);
    for (unsigned g = 0; g < Groups; ++g) {
        const Vec left = v[g * Channels];
        const Vec right = Channels == 2 ? v[g * Channels + 1] : left;
        V::StreamFrames(out + 4 * V::Lanes * g, left, right);
    }
}

// A VectorEmit for step <= 1.0: groups of Lanes frames taken `Groups` at a time, then one
// at a time for the rest.
template <class V, unsigned Channels, unsigned Groups>
void f_EmitWindows(int32_t* const* planes, uint32_t m, uint32_t t, uint32_t step, uint32_t frames,
                   unsigned char* out) {
    uint32_t j = 0;
    for (; j + V::Lanes * Groups <= frames; j += V::Lanes * Groups)
        f_EmitWindowGroups<V, Channels, Groups>(planes, m, t, step, out + 4 * j);
    if (Groups > 1)
        for (; j < frames; j += V::Lanes) f_EmitWindowGroups<V, Channels, 1>(planes, m, t, step, out + 4 * j);
    V::Fence();
}

}  // namespace
